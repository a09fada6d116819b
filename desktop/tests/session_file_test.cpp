#include "desktop/session_file.hpp"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "desktop/protect.hpp"
#include "desktop/tests/user_folders.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;
using testing::system_text;

class SessionFileTest : public testing::UserFoldersTest {
 protected:
  std::string session_bytes() const { return read_file_text(session_file()).value_or("<no session.json>"); }

  void put_session(std::string_view bytes) {
    fs::create_directories(data_folder());
    std::ofstream(session_file(), std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(SessionFileTest, ASavedTokenLoadsBackAndNeverSitsInTheFile) {
  const std::string tokens[] = {
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJvd25lciJ9.c2lnbmF0dXJl",
      "令牌-with \"quotes\" and \\",
      "",
  };
  for (const auto& token : tokens) {
    ASSERT_TRUE(save_token(token)) << token;
    const std::string bytes = session_bytes();
    EXPECT_TRUE(is_protected(bytes)) << token;
    if (!token.empty()) {
      EXPECT_EQ(bytes.find(token), std::string::npos) << token;
    }
    EXPECT_EQ(mode_of(session_file()), 0600) << token;
    EXPECT_EQ(load_token(), token) << "an empty token stays a token";
  }
}

TEST_F(SessionFileTest, APlainFileIsReadAndResealed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"compact", R"({"token":"plain-tok"})", "plain-tok"},
      {"other keys ignored", R"({"user":{"id":7},"token":"plain-tok","x":null})", "plain-tok"},
      {"white space around", " \n\t{ \"token\" : \"plain-tok\" }\r\n", "plain-tok"},
      {"escapes", R"({"token":"a\"b\u4ee4"})", "a\"b令"},
      {"empty token", R"({"token":""})", ""},
      {"a number", R"({"token":7})", std::nullopt},
      {"null", R"({"token":null})", std::nullopt},
      {"no token", R"({"tok":"plain-tok"})", std::nullopt},
      {"not an object", R"(["plain-tok"])", std::nullopt},
      {"a bare string", R"("plain-tok")", std::nullopt},
      {"trailing garbage", R"({"token":"plain-tok"}x)", std::nullopt},
      {"cut short", R"({"token":"plain-tok")", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    put_session(c.bytes);
    EXPECT_EQ(plain_session_token(c.bytes), c.want) << c.name;
    EXPECT_EQ(load_token(), c.want) << c.name;
    const std::string after = session_bytes();
    if (c.want) {
      EXPECT_TRUE(is_protected(after)) << c.name << ": resealed";
      if (!c.want->empty()) {
        EXPECT_EQ(after.find(*c.want), std::string::npos) << c.name;
      }
      EXPECT_EQ(mode_of(session_file()), 0600) << c.name;
      EXPECT_EQ(load_token(), c.want) << c.name << ": the resealed file reads the same";
    } else {
      EXPECT_EQ(after, c.bytes) << c.name << ": a file without a token is left alone";
    }
  }
}

TEST_F(SessionFileTest, ADamagedOrForeignProtectedFileIsNoToken) {
  ASSERT_TRUE(save_token("the-token"));
  const std::string good = session_bytes();
  const std::size_t middle = kSealedV1Prefix.size() + (good.size() - kSealedV1Prefix.size()) / 2;
  std::string changed = good;
  changed[middle] = changed[middle] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"one character changed", changed},
      {"cut short", good.substr(0, good.size() - 6)},
      {"the prefix alone", std::string(kSealedV1Prefix)},
      {"an unknown version", "ostrel-sealed:v9:" + good.substr(kSealedV1Prefix.size())},
      {"not base64url", std::string(kSealedV1Prefix) + "!!!!"},
  };
  for (const auto& c : cases) {
    put_session(c.bytes);
    EXPECT_EQ(load_token(), std::nullopt) << c.name;
    EXPECT_EQ(session_bytes(), c.bytes) << c.name << ": nothing is rewritten";
  }

  put_session(good);
  ASSERT_EQ(load_token(), "the-token");
  fs::remove(key_file());
  EXPECT_EQ(load_token(), std::nullopt) << "without its key";
}

TEST_F(SessionFileTest, ClearRemovesTheFileAndNeverFails) {
  clear_token();
  EXPECT_EQ(load_token(), std::nullopt) << "no file yet";
  ASSERT_TRUE(save_token("t"));
  clear_token();
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(load_token(), std::nullopt);
  clear_token();
}

TEST_F(SessionFileTest, EachFailingStepGivesItsText) {
  const std::string not_a_folder = system_text(std::errc::not_a_directory);
  {
    // The data folder cannot be made: its parent is a file.
    std::ofstream(root_ / "blocked") << "x";
    ostrel::testing::ScopedEnv data_home("XDG_DATA_HOME", (root_ / "blocked/data").c_str());
    EXPECT_EQ(save_token("t"), std::unexpected(not_a_folder));
    EXPECT_EQ(load_token(), std::nullopt);
    clear_token();
  }
  {
    // The data protection cannot keep its key: nothing is written.
    ostrel::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (root_ / "blocked/config").c_str());
    EXPECT_EQ(save_token("t"), std::unexpected(not_a_folder));
    EXPECT_FALSE(fs::exists(session_file()));
  }
  // The file cannot be replaced: a folder is in its place. The text carries no path.
  fs::create_directories(session_file() / "inside");
  EXPECT_EQ(save_token("t"), std::unexpected(system_text(std::errc::is_a_directory)));
  EXPECT_EQ(load_token(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::desktop
