#include <gtest/gtest.h>

#include "base/files.hpp"
#include "desktop/own_executable.hpp"
#include "desktop/search_path.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

TEST(SearchPath, AbsoluteFoldersOfAWindowsPath) {
  struct Case {
    const char* name;
    const char* path;
    std::vector<fs::path> want;
  };
  const Case cases[] = {
      {"split at semicolons", "C:\\Windows;D:\\tools", {"C:\\Windows", "D:\\tools"}},
      {"a quoted folder with a semicolon", "\"C:\\a;b\";C:\\c", {"C:\\a;b", "C:\\c"}},
      {"relative and drive-relative entries left out", "tools;C:tools;.;;C:\\x", {"C:\\x"}},
      {"not ASCII", "C:\\程序", {path_from_utf8("C:\\程序")}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv path("PATH", c.path);
    EXPECT_EQ(absolute_path_folders(), c.want) << c.name;
  }
  testing::ScopedEnv unset("PATH", nullptr);
  EXPECT_TRUE(absolute_path_folders().empty());
}

TEST(SearchPath, ProgramsEndInExe) { EXPECT_EQ(executable_file_name("ostrel-agent"), fs::path("ostrel-agent.exe")); }

TEST(OwnExecutable, IsThisTestProgram) {
  auto self = own_executable();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(self->filename(), fs::path("ostrel_desktop_core_tests.exe"));
}

}  // namespace
}  // namespace ostrel::desktop
