/*
 * Checks two things that need POSIX processes: reading free disk space through a df program, and
 * sweeping left temporaries while their owner runs and after it is gone. The df tests swap in
 * small shell scripts to force each outcome, then ask the real program once.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "runtime/free_disk_posix.hpp"
#include "runtime/work_dir.hpp"
#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/shell_tool.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

class FreeDisk : public ::testing::Test {
 protected:
  // A stand-in for df: a shell script with this body.
  std::filesystem::path tool(const std::string& name, const std::string& body) {
    return testing::write_shell_tool(dir_ / name, body);
  }

  testing::TempDir dir_;
  BlockingPool pool_{1};
};

TEST_F(FreeDisk, AnswersOnlyForADfThatRanWell) {
  struct Case {
    const char* name;
    std::filesystem::path program;
    std::optional<double> gb;
  };
  // The good line offers 1000000 blocks of 1024 bytes, which is 1.024 GB at 1e9 bytes each. The
  // script that exits with 1 prints a well-formed line too, so only its exit status can turn the
  // answer into nothing.
  const Case cases[] = {
      {"two good lines", tool("good", "echo head; echo \"/dev/x 1 2 1000000 1% $2\""), 1.024},
      {"missing program", dir_ / "absent", std::nullopt},
      {"exit status 1", tool("fails", "echo head; echo '/dev/x 1 2 1000000 1% /'; exit 1"), std::nullopt},
      {"a single line", tool("short", "echo head"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_free_disk_gb_by_df(dir_.path(), c.program), c.gb) << c.name;
}

TEST_F(FreeDisk, TheRealDfSeesTheTempFolder) {
  if (!std::filesystem::exists("/bin/df")) GTEST_SKIP() << "no /bin/df here";
  auto gb = testing::run_to_end(free_disk_gb(pool_, dir_.path()));
  ASSERT_TRUE(gb.has_value());
  EXPECT_GT(*gb, 0.0);
  EXPECT_EQ(testing::run_to_end(free_disk_gb(pool_, dir_ / "no such folder")), std::nullopt);
}

// Another agent over the same folder (a --once run beside the desktop's) must not take the
// files its shards are writing; once that process is gone they are a killed run's.
TEST(WorkDir, TheSweepLeavesTheTemporariesOfAProcessThatStillRuns) {
  testing::TempDir dir;
  // The sleeper only has to outlive the first sweep; it is killed long before its 60 seconds are
  // over.
  SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.arguments = {"60"};
  sleeper.pipe_output = false;
  auto other = Child::spawn(sleeper);
  ASSERT_TRUE(other) << other.error().message();
  // The owner is read from the name, so the file belongs to the sleeper although this test writes
  // it.
  auto theirs = dir.path() / (".ostrel-" + std::to_string(other->id()) + "-1.tmp");
  ASSERT_TRUE(write_file(theirs, "arriving"));

  remove_left_temporaries(dir.path());
  EXPECT_TRUE(std::filesystem::exists(theirs)) << "a running process's temporary was removed";

  // The wait matters as much as the kill: a killed child keeps its process id until its parent has
  // collected it.
  other->kill_and_wait();
  remove_left_temporaries(dir.path());
  EXPECT_FALSE(std::filesystem::exists(theirs)) << "a gone process's temporary was kept";
}

}  // namespace
}  // namespace ostrel
