/*
 * Checks where the agent's state folder lands with OSTREL_HOME set and with it missing. Each test
 * holds the variable through a ScopedEnv while it asks, because state_home reads the environment
 * on every call.
 */
#include "bench/state_home.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

// What every platform shares: OSTREL_HOME is taken as it is, before the home folder.
TEST(StateHome, OstrelHomeAsItIs) {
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
    EXPECT_EQ(state_home(), c.want) << c.name;
    // Joining adds no second separator: "/srv/agent/" gives "/srv/agent/bench_history.json".
    EXPECT_EQ(bench_history_path(), c.want / "bench_history.json") << c.name;
  }
}

TEST(StateHome, WithoutOstrelHomeTheUsersHomeFolder) {
  testing::ScopedEnv ostrel_home("OSTREL_HOME", nullptr);
  auto home = user_home();
  // Must be an ASSERT: it ends the test before the next line dereferences an empty optional.
  ASSERT_TRUE(home.has_value()) << "the tests run as a user with a home folder";
  EXPECT_EQ(state_home(), *home / ".ostrel");
}

}  // namespace
}  // namespace ostrel
