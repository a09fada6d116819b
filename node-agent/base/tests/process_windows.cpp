#include "base/process.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kChild{OSTREL_TEST_CHILD};

TEST(RunTool, GivesOutputAndExitCodeOrNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::chrono::milliseconds limit;
    std::optional<ToolRun> want;
  };
  const Case cases[] = {
      {"output and status", {"out", "done\n", "exit", "2"}, 10s, ToolRun{2, "done\n"}},
      {"line feeds stay as they are", {"out", "a\nb\r\n"}, 10s, ToolRun{0, "a\nb\r\n"}},
      {"standard error is dropped", {"err", "noise", "out", "kept"}, 10s, ToolRun{0, "kept"}},
      {"invalid UTF-8 repaired", {"out", "a\xff"}, 10s, ToolRun{0, "a\xEF\xBF\xBD"}},
      {"more than a pipe holds", {"flood", "200000"}, 10s, ToolRun{0, std::string(200000, 'x')}},
      {"killed at the limit", {"out", "partial", "hang", "-"}, 300ms, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_tool(kChild, c.arguments, c.limit), c.want) << c.name;
  EXPECT_EQ(run_tool("C:\\no\\such\\tool.exe", {}, 1s), std::nullopt);
  EXPECT_EQ(run_with_timeout(kChild, {"out", "text"}, 10s), "text");
}

// The command line is built so that the C runtime's parser gives each argument back as it was.
TEST(RunTool, ArgumentsArriveAsTheyWere) {
  const std::vector<std::string> arguments = {
      "plain", "two words", "", "quote \" inside", "trailing backslash\\", "back\\\\slashes\\\" quote",
      "\\\\server\\share", "tab\there", "中文 参数"};
  std::vector<std::string> call = {"args", "-"};
  call.insert(call.end(), arguments.begin(), arguments.end());
  std::string want;
  for (const auto& argument : arguments) want += argument + "\n";
  EXPECT_EQ(run_with_timeout(kChild, call, 10s), want);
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

TEST(Child, PipesEnvironmentAndWorkingFolder) {
  testing::TempDir dir;
  testing::ScopedEnv inherited("OSTREL_CHILD_INHERITED", "from the parent");
  SpawnOptions options{.program = kChild,
                       .argv0 = "named by the caller",
                       .arguments = {"argv0", "-", "out", "|", "env", "OSTREL_CHILD_ADDED", "out", "|", "env",
                                     "ostrel_child_inherited", "out", "|", "cwd", "-", "err", "to stderr", "exit", "3"},
                       .environment = {{"OSTREL_CHILD_ADDED", "值"}, {"ostrel_child_inherited", "replaced"}},
                       .removed_environment = {},
                       .working_folder = dir.path()};
  auto child = Child::spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // Names are compared without case: the addition replaces the inherited variable.
  EXPECT_EQ(read_all(out), "named by the caller|值|replaced|" + path_to_utf8(dir.path()));
  EXPECT_EQ(read_all(err), "to stderr");
  std::optional<ExitStatus> status;
  while (!status) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled);
    status = *polled;
  }
  EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Exited, 3}));
  EXPECT_FALSE(child->try_wait()) << "asked again once reaped";
}

SpawnOptions options_for(std::vector<std::string> arguments, bool pipe_output = true) {
  SpawnOptions options;
  options.program = kChild;
  options.arguments = std::move(arguments);
  options.pipe_output = pipe_output;
  return options;
}

// The child's output once it has said "up": it runs past its start.
PipeReader output_after_up(Child& child) {
  auto out = child.take_stdout();
  char buffer[2];
  EXPECT_EQ(out.read(buffer, 2), 2u);
  return out;
}

TEST(Child, KillEndsAHangingChildAndItsPipes) {
  auto child = Child::spawn(options_for({"out", "up", "hang", "-"}));
  ASSERT_TRUE(child);
  auto out = output_after_up(*child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, std::nullopt);
  child->kill_and_wait();
  EXPECT_EQ(read_all(out), "") << "the pipe ends with the child";
  child->kill_and_wait();  // reaped already: nothing happens
}

// Windows has no signals: any number ends the child, which then reads as ended by it.
TEST(Child, ASignalEndsItAndTheWaitLeavesTheReap) {
  auto child = Child::spawn(options_for({"out", "up", "hang", "-"}));
  ASSERT_TRUE(child);
  auto out = output_after_up(*child);
  child->signal(15);
  child->wait_ended();
  EXPECT_EQ(child->try_wait(), (ExitStatus{ExitStatus::Kind::Signalled, 15})) << "still there to be reaped";
}

TEST(Child, LosesRemovedVariablesAndTakesNoInputFromTheNullDevice) {
  testing::ScopedEnv removed("OSTREL_CHILD_REMOVED", "gone");
  SpawnOptions options = options_for({"env", "ostrel_child_removed"});
  options.removed_environment = {"OSTREL_CHILD_REMOVED"};
  options.input = SpawnOptions::Input::Null;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out), "<unset>") << "names are compared without case";
  child->wait_ended();
  options.input = SpawnOptions::Input::Pipe;
  auto piped = Child::spawn(options);
  ASSERT_TRUE(piped);
  EXPECT_TRUE(piped->take_stdin().is_open());
  piped->kill_and_wait();
}

TEST(Child, WithoutPipesAndMissingProgram) {
  auto quiet = Child::spawn(options_for({"out", "x"}, false));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->take_stdout().is_open());
  quiet->kill_and_wait();
  SpawnOptions absent;
  absent.program = "C:\\no\\such\\program.exe";
  auto missing = Child::spawn(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(ProcessId, IsThisProcesssId) { EXPECT_EQ(current_process_id(), GetCurrentProcessId()); }

}  // namespace
}  // namespace ostrel
