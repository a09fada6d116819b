/*
 * Covers the work folder's helpers: reading df output, making folders, writing and reading whole
 * files, and naming temporaries. The file tests look at what is left on disk as well as at the
 * returned value, since a write must replace one name without touching other links or leaving a
 * temporary. The naming test ties the two halves together: a name made by work_temporary must give
 * this process's id back through temporary_owner.
 */
#include "runtime/work_dir.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

// The fourth column counts blocks of 1024 bytes, and a gigabyte here is 1e9 bytes: 976562 * 1024
// is 999999488 bytes, or 0.999999488 GB.
TEST(ParseDfAvailableGb, ReadsTheFourthColumnOfTheSecondLine) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<double> gb;
  };
  // The column must be a number to its last character: "100K" gives nothing instead of 100. Runs
  // of blanks and tabs count as one separator, and the last line needs no line end.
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

// Success returns the folder's path, also when it existed before. A plain file in the way, as a
// parent or as the last part, gives nothing.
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
  // The explicit length keeps all four bytes; without it the string would end at the zero byte
  // after "a".
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(write_file_bytes(dir / "f.bin", bytes));
  EXPECT_EQ(read_file_bytes(dir / "f.bin"), bytes);
  ASSERT_TRUE(write_file_bytes(dir / "f.bin", "new"));
  EXPECT_EQ(read_file_bytes(dir / "f.bin"), "new") << "replaced, not appended";

  // The error text is the path as given, a colon and the system's reason, so the path is kept as a
  // string to build the same text.
  auto missing = (dir / "none/f.bin").string();
  EXPECT_EQ(write_file_bytes(missing, "x"), std::unexpected(missing + ": No such file or directory"));
  EXPECT_EQ(read_file_bytes(missing), std::unexpected(missing + ": No such file or directory"));
  auto folder = dir.path().string();
  EXPECT_EQ(read_file_bytes(folder), std::unexpected(folder + ": Is a directory"));
}

TEST(WorkDir, AWriteReplacesTheNameAndLeavesOtherLinksToTheOldFileAlone) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_bytes(dir / "copy", "verified"));
  // Both names now lead to one file. Writing through x.png in place would change copy as well, so
  // the write has to put a new file under the name.
  std::filesystem::create_hard_link(dir / "copy", dir / "x.png");  // as a stored input is
  ASSERT_TRUE(write_file_bytes(dir / "x.png", "output"));
  EXPECT_EQ(read_file_bytes(dir / "x.png"), "output");
  EXPECT_EQ(read_file_bytes(dir / "copy"), "verified");

  // A write onto a folder fails at the replacing step, where a temporary could be left over; the
  // listing below checks for that too.
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(write_file_bytes(dir / "folder", "x")) << "a folder is not replaced by a file";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  // A directory iterator gives names in no fixed order.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"copy", "folder", "x.png"})) << "no temporary stays behind";
}

TEST(WorkDir, TemporariesHaveAShortFormOfTheirOwn) {
  testing::TempDir dir;
  auto first = work_temporary(dir.path());
  auto second = work_temporary(dir.path());
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), dir.path());
  EXPECT_LE(first.filename().string().size(), 40u) << first;
  EXPECT_EQ(temporary_owner(first.filename().string()), current_process_id());

  // Names a killed run with this process's id left are passed over, never reused in place.
  auto numbered = [&](int n) {
    return dir.path() / (".ostrel-" + std::to_string(current_process_id()) + "-" + std::to_string(n) + ".tmp");
  };
  // Takes the counter from the end of the name: in ".ostrel-12-3.tmp" the text after the last dash
  // is "3.tmp", and stoi stops at the dot and gives 3.
  int last = std::stoi(second.filename().string().substr(second.filename().string().rfind('-') + 1));
  ASSERT_TRUE(write_file(numbered(last + 1), "left"));
  ASSERT_TRUE(write_file(numbered(last + 2), "left"));
  // With the next two numbers taken on disk, the third is the first free one: after 3, the names 4
  // and 5 exist, so 6 is given.
  EXPECT_EQ(work_temporary(dir.path()), numbered(last + 3));

  struct Case {
    const char* name;
    std::optional<std::uint64_t> owner;
  };
  // Only the whole form with a process id, a dash, a counter and the ending has an owner. Near
  // misses such as a missing counter, letters for the id or a further ".png" give none.
  const Case cases[] = {
      {".ostrel-12-3.tmp", 12},          {".ostrel-12.tmp", std::nullopt},    {".ostrel--3.tmp", std::nullopt},
      {".ostrel-12-.tmp", std::nullopt}, {".ostrel-a-3.tmp", std::nullopt},   {".ostrel-12-3.tmp.png", std::nullopt},
      {"ostrel-12-3.tmp", std::nullopt}, {".ostrel-notes.tmp", std::nullopt}, {".ostrel-.tmp", std::nullopt},
      {"x.png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_owner(c.name), c.owner) << c.name;
}

}  // namespace
}  // namespace ostrel
