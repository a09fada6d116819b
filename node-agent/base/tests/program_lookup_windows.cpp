#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/program_lookup.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(ProgramLookup, AbsoluteFoldersOfAWindowsPath) {
  struct Case {
    const char* name;
    const char* path;
    std::vector<fs::path> want;
  };
  const Case cases[] = {
      {"split at semicolons", "C:\\Windows;D:\\tools", {"C:\\Windows", "D:\\tools"}},
      {"a quoted folder with a semicolon", "\"C:\\a;b\";C:\\c", {"C:\\a;b", "C:\\c"}},
      {"relative and drive-relative entries left out", "tools;C:tools;.;;C:\\x", {"C:\\x"}},
      {"blanks around an entry", " C:\\x ;C:\\y", {"C:\\x", "C:\\y"}},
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

TEST(ProgramLookup, ProgramsEndInExe) { EXPECT_EQ(executable_file_name("ostrel-agent"), fs::path("ostrel-agent.exe")); }

// The command interpreter's rule: PATH in order, the bare name first, then each PATHEXT extension.
TEST(ProgramLookup, ToolsAreFoundWithTheExtensionsOfPathext) {
  testing::TempDir dir;
  for (const char* file : {"a/tool.CMD", "b/tool.EXE", "b/other", "c/tool.txt.EXE"}) {
    fs::create_directories((dir / file).parent_path());
    ASSERT_TRUE(write_file(dir / file, "x"));
  }
  fs::create_directories(dir / "c" / "folder.EXE");
  const std::string a = path_to_utf8(dir / "a"), b = path_to_utf8(dir / "b"), c = path_to_utf8(dir / "c");
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> pathext;
    std::string tool;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"the first folder with any extension", a + ";" + b, ".EXE;.CMD", "tool", dir / "a" / "tool.CMD"},
      {"PATHEXT unset: .COM .EXE .BAT .CMD", b + ";" + a, std::nullopt, "tool", dir / "b" / "tool.EXE"},
      {"the bare name before the extensions", b, ".EXE", "other", dir / "b" / "other"},
      {"a name with an extension is taken as it is", c, ".EXE", "tool.txt", std::nullopt},
      {"a folder is no program", c, ".EXE", "folder", std::nullopt},
      {"a name with a folder is not looked for", a, ".EXE", "x\\tool", fs::path("x\\tool")},
      {"nowhere", a, ".EXE", "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv path("PATH", c.path.c_str());
    testing::ScopedEnv pathext("PATHEXT", c.pathext ? c.pathext->c_str() : nullptr);
    EXPECT_EQ(find_tool(c.tool), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
