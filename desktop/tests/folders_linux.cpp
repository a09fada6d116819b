#include "desktop/folders.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "desktop/tests/user_folders.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;
using testing::system_text;
using testing::UserFoldersTest;

class AppFolderTest : public UserFoldersTest {};

TEST_F(AppFolderTest, FollowsTheXdgBaseFolderRules) {
  const std::string root = root_.path().string();
  struct Case {
    const char* name;
    UserFolder kind;
    std::optional<std::string> xdg;  // nothing: unset
    std::optional<std::string> home;
    std::expected<fs::path, std::string> want;
  };
  const std::string no_data = "找不到用户的文件夹：XDG_DATA_HOME 和 HOME 都不是绝对路径的文件夹";
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", UserFolder::data, root + "/xdg", root + "/home", root_ / "xdg" / kIdentifier},
      {"XDG_DATA_HOME unset", UserFolder::data, std::nullopt, root + "/home",
       root_ / "home/.local/share" / kIdentifier},
      {"XDG_DATA_HOME empty", UserFolder::data, "", root + "/home", root_ / "home/.local/share" / kIdentifier},
      {"XDG_DATA_HOME relative is ignored", UserFolder::data, "rel/data", root + "/home",
       root_ / "home/.local/share" / kIdentifier},
      {"no XDG_DATA_HOME, no HOME", UserFolder::data, std::nullopt, std::nullopt, std::unexpected(no_data)},
      {"relative HOME", UserFolder::data, std::nullopt, "home", std::unexpected(no_data)},
      {"absolute XDG_CONFIG_HOME", UserFolder::config, root + "/cfg", root + "/home", root_ / "cfg" / kIdentifier},
      {"XDG_CONFIG_HOME unset", UserFolder::config, std::nullopt, root + "/home", root_ / "home/.config" / kIdentifier},
      {"no XDG_CONFIG_HOME, no HOME", UserFolder::config, std::nullopt, std::nullopt,
       std::unexpected("找不到用户的文件夹：XDG_CONFIG_HOME 和 HOME 都不是绝对路径的文件夹")},
  };
  for (const auto& c : cases) {
    const char* variable = c.kind == UserFolder::data ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME";
    ostrel::testing::ScopedEnv xdg(variable, c.xdg ? c.xdg->c_str() : nullptr);
    ostrel::testing::ScopedEnv home("HOME", c.home ? c.home->c_str() : nullptr);
    EXPECT_EQ(find_app_folder(c.kind), c.want) << c.name;
    if (c.want) {
      EXPECT_FALSE(fs::exists(*c.want)) << c.name << ": finding creates nothing";
    }
    EXPECT_EQ(app_folder(c.kind), c.want) << c.name;
    if (c.want) {
      EXPECT_TRUE(fs::is_directory(*c.want)) << c.name;
      fs::remove_all(*c.want);
    }
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "rel")) << "a relative XDG_DATA_HOME is never used";
}

TEST_F(AppFolderTest, NewFoldersAreTheOwnersAloneAndOldOnesKeepTheirMode) {
  mode_t old_mask = ::umask(022);
  fs::create_directories(root_ / "data");
  fs::permissions(root_ / "data", fs::perms(0755));
  auto folder = app_folder(UserFolder::data);
  ::umask(old_mask);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(mode_of(root_ / "data"), 0755) << "an existing folder is not changed";
  EXPECT_EQ(mode_of(data_folder()), 0700);

  ostrel::testing::ScopedEnv deep("XDG_CONFIG_HOME", (root_ / "a/b/c").c_str());
  ASSERT_TRUE(app_folder(UserFolder::config));
  for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(root_ / made), 0700) << made;
  EXPECT_EQ(mode_of(root_ / "a/b/c" / kIdentifier), 0700);

  fs::permissions(data_folder(), fs::perms(0750));
  ASSERT_TRUE(app_folder(UserFolder::data)) << "asking again is no error";
  EXPECT_EQ(mode_of(data_folder()), 0750);
}

TEST_F(AppFolderTest, AFileInTheWayGivesTheSystemsText) {
  const std::string not_a_folder = system_text(std::errc::not_a_directory);
  struct Case {
    const char* name;
    fs::path file;  // a regular file put in the way
    fs::path xdg;
  };
  const Case cases[] = {
      {"the folder itself is a file", root_ / "d1" / kIdentifier, root_ / "d1"},
      {"a parent is a file", root_ / "d2", root_ / "d2/share"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.file.parent_path());
    std::ofstream(c.file) << "x";
    ostrel::testing::ScopedEnv xdg("XDG_DATA_HOME", c.xdg.c_str());
    EXPECT_EQ(app_folder(UserFolder::data), std::unexpected(not_a_folder)) << c.name;
    EXPECT_EQ(session_file_path(), std::unexpected(not_a_folder)) << c.name;
    EXPECT_EQ(comfy_file_path(), std::unexpected(not_a_folder)) << c.name;
  }
}

TEST_F(AppFolderTest, SettingsFilesJoinTheirNamesToTheCreatedDataFolder) {
  EXPECT_EQ(session_file_path(), session_file());
  EXPECT_EQ(comfy_file_path(), comfy_file());
  EXPECT_TRUE(fs::is_directory(data_folder()));
  EXPECT_TRUE(fs::is_empty(data_folder())) << "asking for a path creates no file";
}

}  // namespace
}  // namespace ostrel::desktop
