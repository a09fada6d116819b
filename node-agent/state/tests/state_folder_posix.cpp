#include "state/state_folder.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

TEST(StateFolder, OstrelHomeThenHomeThenWorkingDirectory) {
  struct Case {
    const char* name;
    const char* ostrel_home;  // nullptr: unset
    const char* home;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {"OSTREL_HOME as it is", "/srv/agent/", "/home/u", "/srv/agent/"},
      {"relative OSTREL_HOME", "state", "/home/u", "state"},
      {"empty OSTREL_HOME", "", "/home/u", ""},
      {"HOME only", nullptr, "/home/u", "/home/u/.ostrel"},
      {"invalid OSTREL_HOME counts as unset", "\xff\xfe", "/home/u", "/home/u/.ostrel"},
      {"neither", nullptr, nullptr, "./.ostrel"},
      {"both invalid", "\xc3", "\xc3", "./.ostrel"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv ostrel_home("OSTREL_HOME", c.ostrel_home);
    testing::ScopedEnv home("HOME", c.home);
    auto state = StateFolder::from_environment();
    EXPECT_EQ(state.folder(), c.want) << c.name;
    EXPECT_EQ(state.bench_history_file(), c.want / "bench_history.json") << c.name;
  }
}

TEST(StateFolder, EmptyHomeGivesAPlainFileName) {
  testing::ScopedEnv ostrel_home("OSTREL_HOME", "");
  EXPECT_EQ(StateFolder::from_environment().bench_history_file(), std::filesystem::path("bench_history.json"));
}

}  // namespace
}  // namespace ostrel
