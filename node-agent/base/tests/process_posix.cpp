#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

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

// /bin/sh running the script; designated initialisers would leave g++ 12 warning about the
// members they skip.
SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", std::move(script)};
  return options;
}

std::string read_all(PipeReader& pipe) {
  std::string out;
  char buffer[4096];
  while (true) {
    auto got = pipe.read(buffer, sizeof buffer);
    if (!got || *got == 0) return out;
    out.append(buffer, *got);
  }
}

TEST(Child, RunsWithItsArgumentsEnvironmentAndFolder) {
  testing::TempDir dir;
  ::setenv("OSTREL_TEST_INHERITED", "kept", 1);
  ::setenv("OSTREL_TEST_REPLACED", "old", 1);
  SpawnOptions options = shell("echo \"$1|$OSTREL_TEST_INHERITED|$OSTREL_TEST_REPLACED|$OSTREL_TEST_ADDED|$(pwd)\"; "
                                "echo err >&2; exit 3");
  options.arguments.insert(options.arguments.end(), {"sh", "one arg with spaces"});
  options.environment = {{"OSTREL_TEST_REPLACED", "new"}, {"OSTREL_TEST_ADDED", "1"}};
  options.working_folder = dir.path();
  auto child = Child::spawn(options);
  ::unsetenv("OSTREL_TEST_INHERITED");
  ::unsetenv("OSTREL_TEST_REPLACED");
  ASSERT_TRUE(child) << child.error().message();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  EXPECT_EQ(read_all(out), "one arg with spaces|kept|new|1|" + dir.path().string() + "\n");
  EXPECT_EQ(read_all(err), "err\n");
  child->kill_and_wait();  // it has exited by now or is about to: a wait, not a kill of a stranger
  EXPECT_EQ(child->try_wait(), std::unexpected(std::make_error_code(std::errc::no_child_process)))
      << "a reaped child is never asked about again";
}

// The child's output once it has said "up": it runs past its start.
PipeReader output_after_up(Child& child) {
  auto out = child.take_stdout();
  char buffer[16];
  EXPECT_EQ(out.read(buffer, sizeof buffer).value_or(0), 3u);
  return out;
}

TEST(Child, TakesItsInputFromAPipeOrTheNullDeviceAndLosesRemovedVariables) {
  ::setenv("OSTREL_TEST_REMOVED", "gone", 1);
  struct Case {
    SpawnOptions::Input input;
    std::string want;
  };
  const Case cases[] = {
      {SpawnOptions::Input::Pipe, "typed\n|"},
      {SpawnOptions::Input::Null, "|"},
  };
  for (const auto& c : cases) {
    SpawnOptions options = shell("cat; echo \"|$OSTREL_TEST_REMOVED\"");
    options.input = c.input;
    options.removed_environment = {"OSTREL_TEST_REMOVED"};
    auto child = Child::spawn(options);
    ASSERT_TRUE(child) << child.error().message();
    PipeWriter input = child->take_stdin();
    EXPECT_EQ(input.is_open(), c.input == SpawnOptions::Input::Pipe);
    if (input.is_open()) {
      EXPECT_TRUE(input.write_all("typed\n"));
      input.close();  // the end of its input
    }
    std::string out;
    EXPECT_TRUE(child->take_stdout().read_to_end([&](std::string_view piece) { out += piece; }));
    EXPECT_EQ(out, c.want + "\n");
    child->kill_and_wait();
  }
  ::unsetenv("OSTREL_TEST_REMOVED");
}

// A reader that has gone fails the write, and does not end this process with SIGPIPE.
TEST(Child, WritingToAGoneReaderFails) {
  SpawnOptions options = shell("exit 0");
  options.input = SpawnOptions::Input::Pipe;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child);
  PipeWriter input = child->take_stdin();
  child->wait_ended();
  EXPECT_EQ(input.write_all("nobody reads this"), std::unexpected(std::make_error_code(std::errc::broken_pipe)));
}

TEST(Child, ASignalOfTheCallersChoiceAndAWaitThatLeavesTheReap) {
  auto child = Child::spawn(shell("trap 'exit 7' TERM; echo up; while :; do sleep 0.01; done"));
  ASSERT_TRUE(child);
  auto out = output_after_up(*child);
  child->signal(SIGTERM);
  child->wait_ended();
  EXPECT_EQ(child->try_wait(), (ExitStatus{ExitStatus::Kind::Exited, 7})) << "still there to be reaped";
  child->signal(SIGKILL);  // reaped: its id is never signalled again
}

TEST(Child, ArgvZeroIsTheProgramsPathUnlessNamed) {
  struct Case {
    std::optional<std::string> argv0;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "/bin/sh\n"},
      {"python", "python\n"},
  };
  for (const auto& c : cases) {
    SpawnOptions options = shell("tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1");
    options.argv0 = c.argv0;
    auto child = Child::spawn(options);
    ASSERT_TRUE(child) << child.error().message();
    auto out = child->take_stdout();
    EXPECT_EQ(read_all(out), c.want);
    child->kill_and_wait();
  }
}

TEST(Child, TellsHowItEnded) {
  struct Case {
    const char* script;
    ExitStatus want;
    const char* text;
  };
  const Case cases[] = {
      {"exit 1", {ExitStatus::Kind::Exited, 1}, "exit code: 1"},
      {"exit 0", {ExitStatus::Kind::Exited, 0}, "exit code: 0"},
      {"kill -9 $$", {ExitStatus::Kind::Signalled, 9}, "signal: 9"},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(shell(c.script));
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    read_all(out);  // the end of its output: it is exiting
    auto err = child->take_stderr();
    read_all(err);
    std::expected<std::optional<ExitStatus>, std::error_code> ended = std::nullopt;
    // Its pipes have ended, but the exit itself may lag a moment behind.
    while (ended && !*ended) ended = child->try_wait();
    ASSERT_TRUE(ended) << c.script;
    EXPECT_EQ(**ended, c.want) << c.script;
    EXPECT_EQ((*ended)->text(), c.text);
  }
  EXPECT_EQ((ExitStatus{ExitStatus::Kind::Exited, static_cast<int>(0xC0000005u)}).text(), "exit code: 0xC0000005");
}

TEST(Child, KillEndsARunningChildAndItsPipes) {
  auto child = Child::spawn(shell("echo up; exec sleep 30"));
  ASSERT_TRUE(child);
  auto out = output_after_up(*child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, std::nullopt) << "still running";
  child->kill_and_wait();
  EXPECT_EQ(read_all(out), "") << "the pipe ends with the child";
}

// Two children at once: the second must not hold the first one's pipe, or a reader of the
// first would wait for the second's end too.
TEST(Child, NoChildHoldsAnotherChildsPipe) {
  auto first = Child::spawn(shell("echo first"));
  ASSERT_TRUE(first);
  SpawnOptions quiet = shell("exec sleep 30");
  quiet.pipe_output = false;
  auto second = Child::spawn(quiet);
  ASSERT_TRUE(second);
  auto out = first->take_stdout();
  EXPECT_EQ(read_all(out), "first\n") << "ends although the second child still runs";
  second->kill_and_wait();
}

TEST(Child, AProgramThatCannotStart) {
  testing::TempDir dir;
  struct Case {
    std::filesystem::path program;
    std::errc error;
  };
  const Case cases[] = {
      {"/nonexistent/agent", std::errc::no_such_file_or_directory},
      {dir.path(), std::errc::permission_denied},  // a folder
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.program = c.program;
    auto child = Child::spawn(options);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), std::make_error_code(c.error)) << c.program;
  }
}

}  // namespace
}  // namespace ostrel
