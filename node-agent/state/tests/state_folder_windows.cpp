// Windows: the home folder is the user's profile, HOME means nothing, and no variable keeps an
// empty value.

#include <windows.h>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "state/state_folder.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

TEST(StateFolder, TheProfileFolderWhateverHomeSays) {
  auto profile = env_text("USERPROFILE");
  ASSERT_TRUE(profile.has_value()) << "Windows sets USERPROFILE for every user";
  struct Case {
    const char* name;
    const char* ostrel_home;
    const char* home;
  };
  const Case cases[] = {
      {"HOME is ignored", nullptr, "C:\\elsewhere"},
      {"neither set", nullptr, nullptr},
      {"an empty OSTREL_HOME is no OSTREL_HOME", "", "C:\\elsewhere"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv ostrel_home("OSTREL_HOME", c.ostrel_home);
    testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(StateFolder::from_environment().folder(), path_from_utf8(*profile) / ".ostrel") << c.name;
  }
}

// A lone surrogate can't become UTF-8: such an OSTREL_HOME counts as unset.
TEST(StateFolder, AnOstrelHomeThatIsNoUnicodeTextCountsAsUnset) {
  testing::ScopedEnv restore("OSTREL_HOME", nullptr);
  ASSERT_TRUE(SetEnvironmentVariableW(L"OSTREL_HOME", L"a\xD800z"));
  EXPECT_EQ(StateFolder::from_environment().folder(), *user_home() / ".ostrel");
}

}  // namespace
}  // namespace ostrel
