#include "runtime/work_dir.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

TEST(ParseDfAvailableGb, ReadsTheFourthColumnOfTheSecondLine) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<double> gb;
  };
  const Case cases[] = {
      {"df -kP output", "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                        "/dev/sda1 100000 50000 976562 50% /\n", 976562.0 * 1024 / 1e9},
      {"CRLF line ends", "h\r\n/dev/x  1  2  1000000  3%  /\r\n", 1.024},
      {"tabs and runs of blanks", "h\n\t/dev/x \t 1   2\t2000000 3% /", 2.048},
      {"header only", "Filesystem 1024-blocks Used Available Capacity Mounted on\n", std::nullopt},
      {"single line without end", "Filesystem 1024-blocks Used", std::nullopt},
      {"three columns", "h\n/dev/x 1 2\n", std::nullopt},
      {"not a number", "h\n/dev/x 1 2 lots 3% /\n", std::nullopt},
      {"number with a tail", "h\n/dev/x 1 2 100K 3% /\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_df_available_gb(c.output);
    if (c.gb) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_DOUBLE_EQ(*got, *c.gb) << c.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name;
    }
  }
}

TEST(WorkDir, EnsureDirMakesParentsAndReportsFailure) {
  testing::TempDir dir;
  EXPECT_EQ(ensure_dir(dir / "a/b/c"), dir / "a/b/c");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_EQ(ensure_dir(dir / "a/b/c"), dir / "a/b/c") << "an existing folder";
  ASSERT_TRUE(write_file_bytes(dir / "file", "x"));
  EXPECT_EQ(ensure_dir(dir / "file/sub"), std::nullopt);
  EXPECT_EQ(ensure_dir(dir / "file"), std::nullopt) << "a file is no folder";
}

TEST(WorkDir, WritesAndReadsBytesWithTheSystemsReasonOnFailure) {
  testing::TempDir dir;
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(write_file_bytes(dir / "f.bin", bytes));
  EXPECT_EQ(read_file_bytes(dir / "f.bin"), bytes);
  ASSERT_TRUE(write_file_bytes(dir / "f.bin", "new"));
  EXPECT_EQ(read_file_bytes(dir / "f.bin"), "new") << "replaced, not appended";

  auto missing = (dir / "none/f.bin").string();
  EXPECT_EQ(write_file_bytes(missing, "x"), std::unexpected(missing + ": No such file or directory"));
  EXPECT_EQ(read_file_bytes(missing), std::unexpected(missing + ": No such file or directory"));
  auto folder = dir.path().string();
  EXPECT_EQ(read_file_bytes(folder), std::unexpected(folder + ": Is a directory"));
}

}  // namespace
}  // namespace ostrel
