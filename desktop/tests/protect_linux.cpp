#include "desktop/protect.hpp"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "desktop/tests/user_folders.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;
using testing::system_text;

class KeyFileTest : public testing::UserFoldersTest {
 protected:
  std::string key_file_text() const { return read_file_text(key_file()).value_or("<no key file>"); }

  void make_key_folder() {
    fs::create_directories(config_folder());
    fs::permissions(config_folder(), fs::perms::owner_all);
  }

  void put_key_file(std::string_view text, fs::perms mode) {
    make_key_folder();
    std::ofstream(key_file(), std::ios::trunc) << text;
    fs::permissions(key_file(), mode);
  }
};

TEST_F(KeyFileTest, TheFirstSealMakesAnOwnerOnlyKeyFileThatLaterSealsUse) {
  auto sealed = protect("token one");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(mode_of(config_folder()), 0700);
  EXPECT_EQ(mode_of(key_file()), 0600);
  const std::string key_text = key_file_text();
  auto key = SealKey::from_text(key_text);
  ASSERT_TRUE(key) << "the file holds exactly a key text: " << key_text;
  EXPECT_EQ(open_v1(*key, *sealed), "token one");
  EXPECT_EQ(unprotect(*sealed), "token one");

  auto second = protect("token two");
  ASSERT_TRUE(second);
  EXPECT_EQ(key_file_text(), key_text) << "the key is made once";
  EXPECT_EQ(unprotect(*second), "token two");
  EXPECT_EQ(unprotect(*sealed), "token one");
}

TEST_F(KeyFileTest, OpeningNeverMakesAKey) {
  auto key = SealKey::generate();
  ASSERT_TRUE(key);
  auto sealed = seal_v1(*key, "someone else's");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(unprotect(*sealed));
  EXPECT_FALSE(fs::exists(config_folder())) << "nor its folder";

  auto mine = protect("mine");
  ASSERT_TRUE(mine);
  fs::remove(key_file());
  EXPECT_FALSE(unprotect(*mine)) << "the key is gone, and with it the token";
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(KeyFileTest, AKeyFileThatCannotBeTrustedIsNotUsedAndIsReplaced) {
  auto planted_or = SealKey::generate();
  ASSERT_TRUE(planted_or);
  const SealKey planted = *planted_or;
  auto sealed_under_planted = seal_v1(planted, "t");
  ASSERT_TRUE(sealed_under_planted);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"readable by others", [&] { put_key_file(planted.text(), fs::perms(0644)); }},
      {"writable by the group", [&] { put_key_file(planted.text(), fs::perms(0620)); }},
      {"not a key text", [&] { put_key_file(planted.text() + "\n", fs::perms(0600)); }},
      {"a link to a key elsewhere",
       [&] {
         make_key_folder();
         std::ofstream(root_ / "elsewhere.key") << planted.text();
         fs::permissions(root_ / "elsewhere.key", fs::perms(0600));
         fs::create_symlink(root_ / "elsewhere.key", key_file());
       }},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_FALSE(unprotect(*sealed_under_planted)) << c.name;
    auto sealed = protect("t");
    ASSERT_TRUE(sealed) << c.name << ": " << sealed.error();
    EXPECT_FALSE(open_v1(planted, *sealed)) << c.name;
    EXPECT_EQ(mode_of(key_file()), 0600) << c.name << ": a regular owner-only file again";
    EXPECT_EQ(unprotect(*sealed), "t") << c.name;
    fs::remove(key_file());
  }
}

TEST_F(KeyFileTest, AKeyFolderOthersCanChangeIsRefused) {
  fs::create_directories(config_folder());
  fs::permissions(config_folder(), fs::perms(0777));
  auto sealed = protect("t");
  EXPECT_EQ(sealed, std::unexpected("文件夹 " + config_folder().string() + " 可以被其他用户改动"));
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(KeyFileTest, AKeyThatCannotBeKeptGivesTheSystemsText) {
  std::ofstream(root_ / "config") << "a file where the config folder should be";
  EXPECT_EQ(protect("t"), std::unexpected(system_text(std::errc::not_a_directory)));
}

}  // namespace
}  // namespace ostrel::desktop
