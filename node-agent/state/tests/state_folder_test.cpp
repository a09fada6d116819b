#include "state/state_folder.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

// What every platform shares: OSTREL_HOME is taken as it is, before the home folder.
TEST(StateFolder, OstrelHomeAsItIs) {
  struct Case {
    const char* name;
    const char* ostrel_home;
    std::filesystem::path want;
  };
  const Case cases[] = {
      {"absolute", "/srv/agent/", "/srv/agent/"},
      {"relative", "state", "state"},
      {"not ASCII", "状态", std::filesystem::path(u8"状态")},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv ostrel_home("OSTREL_HOME", c.ostrel_home);
    auto state = StateFolder::from_environment();
    EXPECT_EQ(state.folder(), c.want) << c.name;
    EXPECT_EQ(state.bench_history_file(), c.want / "bench_history.json") << c.name;
  }
}

TEST(StateFolder, WithoutOstrelHomeTheUsersHomeFolder) {
  testing::ScopedEnv ostrel_home("OSTREL_HOME", nullptr);
  auto home = user_home();
  ASSERT_TRUE(home.has_value()) << "the tests run as a user with a home folder";
  EXPECT_EQ(StateFolder::from_environment().folder(), *home / ".ostrel");
}

// What the folder holds, by the names a stored file already has.
TEST(StateFolder, HoldsEachFileUnderItsName) {
  const std::filesystem::path folder = std::filesystem::path("/srv") / "agent";
  const StateFolder state(folder);
  EXPECT_EQ(state.folder(), folder);
  EXPECT_EQ(state.node_id_file(), folder / "node_id");
  EXPECT_EQ(state.idempotency_dir(), folder / "idempotency");
  EXPECT_EQ(state.bench_history_file(), folder / "bench_history.json");
  EXPECT_EQ(state.llm_history_file(), folder / "llm_history.json");
  EXPECT_EQ(state.default_work_dir(), folder / "work");
}

}  // namespace
}  // namespace ostrel
