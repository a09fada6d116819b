#include <windows.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/tests/folder_names.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::names_in;

// Windows says "path not found" for a path through a file and "access denied" for a folder
// opened as a file; the texts are POSIX's, as on every platform.
TEST(WriteFile, ReasonsReadAsOnPosix) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "plain", "x"));
  EXPECT_EQ(write_file(dir / "plain" / "f", "x"), std::unexpected(std::make_error_code(std::errc::not_a_directory)));
  EXPECT_EQ(read_file(dir / "plain" / "f").error().message(), "Not a directory");
  EXPECT_EQ(read_file(dir.path()).error().message(), "Is a directory");
  EXPECT_EQ(read_file(dir / "missing").error().message(), "No such file or directory");
}

// The paths are UTF-16 inside: names in any script make files of that very name.
TEST(WriteFile, NamesOutsideTheCodePage) {
  testing::TempDir dir;
  const fs::path name = path_from_utf8("结果 ☃ 😀.json");
  ASSERT_TRUE(write_file(dir / name, "a"));
  ASSERT_TRUE(write_file_atomically(dir / name, "b"));
  EXPECT_EQ(read_file_text(dir / name), "b");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{path_to_utf8(name)});
  EXPECT_EQ(path_to_utf8(name), "结果 ☃ 😀.json");
}

// A program that holds the target open without letting others delete it (most do) keeps it
// from being replaced; once the tries are over, the write fails, and the target and the
// folder are as they were.
TEST(WriteFileAtomically, ATargetHeldOpenStaysAsItWas) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "held.json", "old"));
  HANDLE held = CreateFileW((dir / "held.json").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(write_file_atomically(dir / "held.json", "new"),
            std::unexpected(std::make_error_code(std::errc::permission_denied)));
  CloseHandle(held);
  EXPECT_EQ(read_file_text(dir / "held.json"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"held.json"}) << "no temporary left";
  ASSERT_TRUE(write_file_atomically(dir / "held.json", "new")) << "free again";
  EXPECT_EQ(read_file_text(dir / "held.json"), "new");
}

}  // namespace
}  // namespace ostrel
