#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/program_lookup.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(ProgramLookup, PathIsSplitAtColonsEmptyPiecesKept) {
  EXPECT_EQ(path_list_pieces("/a::b:"), (std::vector<std::string>{"/a", "", "b", ""}));
  EXPECT_EQ(path_list_pieces(""), (std::vector<std::string>{""}));
  EXPECT_EQ(path_list_pieces("C:\\x;D:\\y"), (std::vector<std::string>{"C", "\\x;D", "\\y"}));
}

// Each rule over one tree: rel/ is a relative PATH entry, reached from the working folder.
class ProgramLookupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"plain/prog", "exec/prog", "rel/prog", "exec/tool", "later/tool"}) {
      fs::create_directories((dir_ / file).parent_path());
      ASSERT_TRUE(write_file(dir_ / file, "#!/bin/sh\n"));
      if (std::string_view(file) != "plain/prog") fs::permissions(dir_ / file, fs::perms::owner_all);
    }
    fs::create_directories(dir_ / "folder" / "prog");
  }
  std::string in_dir(const std::string& folder) const { return (dir_ / folder).string(); }

  testing::TempDir dir_;
};

TEST_F(ProgramLookupTree, TheRulesFindTheFilesTheyShould) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<fs::path> tool;        // find_tool("prog")
    std::optional<fs::path> regular;     // find_in_absolute_path_folders("prog", Regular)
    std::optional<fs::path> executable;  // find_in_absolute_path_folders("prog", Executable)
  };
  const Case cases[] = {
      {"a folder of that name is no program", in_dir("folder") + ":" + in_dir("exec"), dir_ / "exec/prog",
       dir_ / "exec/prog", dir_ / "exec/prog"},
      {"a file without an execute bit is only a regular file", in_dir("plain") + ":" + in_dir("exec"),
       dir_ / "exec/prog", dir_ / "plain/prog", dir_ / "exec/prog"},
      {"a relative entry only for tools", "::rel:" + in_dir("plain"), fs::path("rel/prog"), dir_ / "plain/prog",
       std::nullopt},
      {"nowhere", in_dir("later"), std::nullopt, std::nullopt, std::nullopt},
  };
  testing::ScopedWorkingFolder here(dir_.path());
  for (const auto& c : cases) {
    testing::ScopedEnv path("PATH", c.path.c_str());
    EXPECT_EQ(find_tool("prog"), c.tool) << c.name;
    EXPECT_EQ(find_in_absolute_path_folders("prog", ProgramFile::Regular), c.regular) << c.name;
    EXPECT_EQ(find_in_absolute_path_folders("prog", ProgramFile::Executable), c.executable) << c.name;
  }
}

TEST_F(ProgramLookupTree, ToolsComeInPathOrderAndANameWithAFolderIsNotLookedFor) {
  testing::ScopedEnv path("PATH", (in_dir("later") + ":" + in_dir("exec")).c_str());
  EXPECT_EQ(find_tool("tool"), dir_ / "later/tool");
  EXPECT_EQ(find_tool("x/tool"), fs::path("x/tool"));
  testing::ScopedEnv unset("PATH", nullptr);
  EXPECT_EQ(find_tool("tool"), std::nullopt);
  EXPECT_TRUE(absolute_path_folders().empty());
}

}  // namespace
}  // namespace ostrel
