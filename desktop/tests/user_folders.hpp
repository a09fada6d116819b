#pragma once
// A fixture whose user folders (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME) are fresh temporary folders,
// with no session bus, so the data protection keeps its key in a file there. The environment
// comes back as it was when the test ends.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "desktop/app.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::desktop::testing {

namespace fs = std::filesystem;

class UserFoldersTest : public ::testing::Test {
 protected:
  fs::path data_folder() const { return root_ / "data" / kIdentifier; }
  fs::path config_folder() const { return root_ / "config" / kIdentifier; }
  fs::path session_file() const { return data_folder() / "session.json"; }
  fs::path comfy_file() const { return data_folder() / "comfy.json"; }
  fs::path key_file() const { return config_folder() / "protection.key"; }

  ostrel::testing::TempDir root_;

 private:
  ostrel::testing::ScopedEnv home_{"HOME", (root_ / "home").c_str()};
  ostrel::testing::ScopedEnv data_home_{"XDG_DATA_HOME", (root_ / "data").c_str()};
  ostrel::testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", (root_ / "config").c_str()};
  ostrel::testing::ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
};

// The permission bits of a file or folder (0600), or -1 when it does not exist.
inline int mode_of(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// The text the system gives for the error, as the commands pass it on.
inline std::string system_text(std::errc error) { return std::make_error_code(error).message(); }

}  // namespace ostrel::desktop::testing
