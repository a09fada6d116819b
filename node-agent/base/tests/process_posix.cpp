#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(RunWithTimeout, CollectsStandardOutputOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // for /bin/sh
    std::optional<std::string> want;
    std::chrono::milliseconds limit = 10s;  // generous, except where the case is the hang
  };
  const Case cases[] = {
      {"plain output", {"-c", "echo hello"}, "hello\n"},
      {"standard error is dropped", {"-c", "echo err >&2; echo out"}, "out\n"},
      {"exit status is not looked at", {"-c", "printf x; exit 3"}, "x"},
      {"invalid UTF-8 is repaired", {"-c", "printf 'a\\377b'"}, "a\xef\xbf\xbd" "b"},
      {"standard input is empty", {"-c", "cat"}, ""},
      {"output larger than a pipe", {"-c", "head -c 300000 /dev/zero | tr '\\0' a"},
       std::string(300000, 'a')},
      {"hangs past the limit", {"-c", "sleep 30"}, std::nullopt, 200ms},
      {"closes its output but keeps running", {"-c", "exec >&-; sleep 30"}, std::nullopt, 200ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_with_timeout("/bin/sh", c.arguments, c.limit), c.want) << c.name;
  }
}

TEST(RunTool, ReportsTheExitStatusWithTheOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // for /bin/sh
    std::optional<ToolRun> want;
  };
  const Case cases[] = {
      {"success", {"-c", "echo ok"}, ToolRun{0, "ok\n"}},
      {"failure keeps its output", {"-c", "printf half; exit 3"}, ToolRun{3, "half"}},
      {"ended by a signal", {"-c", "kill -9 $$"}, ToolRun{-1, ""}},
      {"exits a while after closing its output", {"-c", "printf x; exec >&-; sleep 0.2; exit 4"}, ToolRun{4, "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_tool("/bin/sh", c.arguments, 10s), c.want) << c.name;
  }
  EXPECT_EQ(run_tool("/nonexistent/tool", {}, 1s), std::nullopt);
}

// A descriptor of ours that lacks close-on-exec (another library's socket, say) stays out of
// the child: it sees standard input, output and error only.
TEST(RunTool, TheChildInheritsNoOtherDescriptor) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  auto run = run_tool("/bin/sh", {"-c", "ls /proc/$$/fd"}, std::chrono::seconds(10));
  ::close(leaky);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output, "0\n1\n2\n");
}

// With SIGCHLD ignored the kernel reaps children itself: the run still ends with its output,
// its status unknown.
TEST(RunTool, ChildrenReapedByTheKernel) {
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto run = run_tool("/bin/sh", {"-c", "echo done; exit 2"}, std::chrono::seconds(10));
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(run, (ToolRun{-1, "done\n"}));
}

TEST(RunWithTimeout, ProgramThatCannotStart) {
  EXPECT_EQ(run_with_timeout("/nonexistent/tool", {"-g", "ps"}, 1s), std::nullopt);
}

}  // namespace
}  // namespace ostrel
