#include "base/files.hpp"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/tests/folder_names.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::names_in;

std::error_code system_error(std::errc e) { return std::make_error_code(e); }

TEST(ReadFile, WholeContentOrTheSystemsReason) {
  testing::TempDir dir;
  const std::string big(200000, 'x');  // more than one read
  std::ofstream(dir / "big", std::ios::binary) << big;
  std::ofstream(dir / "empty", std::ios::binary);
  std::ofstream(dir / "bytes", std::ios::binary) << std::string("a\0\xff\n", 4);
  struct Case {
    const char* name;
    fs::path path;
    std::expected<std::string, std::error_code> want;
  };
  const Case cases[] = {
      {"big", dir / "big", big},
      {"empty", dir / "empty", ""},
      {"raw bytes", dir / "bytes", std::string("a\0\xff\n", 4)},
      {"missing", dir / "missing", std::unexpected(system_error(std::errc::no_such_file_or_directory))},
      {"a folder", dir.path(), std::unexpected(system_error(std::errc::is_a_directory))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_file(c.path), c.want) << c.name;
    EXPECT_EQ(read_file_text(c.path), c.want ? std::optional(*c.want) : std::nullopt) << c.name;
  }
}

TEST(WriteFile, CreatesOrReplacesInPlace) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "first, longer"));
  ASSERT_TRUE(write_file(dir / "f", "new"));
  EXPECT_EQ(read_file_text(dir / "f"), "new") << "replaced, not appended";
  EXPECT_EQ(write_file(dir / "missing" / "f", "x"),
            std::unexpected(system_error(std::errc::no_such_file_or_directory)));
}

TEST(FileReader, ReadsInPiecesAndRewinds) {
  testing::TempDir dir;
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_file(dir / "f", content));

  auto file = FileReader::open(dir / "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), content.size());
  std::string read;
  char buffer[4096];
  while (true) {
    auto got = file->read(buffer, sizeof buffer);
    ASSERT_TRUE(got);
    if (*got == 0) break;
    read.append(buffer, *got);
  }
  EXPECT_TRUE(read == content);
  EXPECT_EQ(file->read(buffer, sizeof buffer), 0u) << "stays at the end";

  ASSERT_TRUE(file->rewind());
  auto again = file->read(buffer, 10);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(buffer, *again), content.substr(0, *again));

  // The size is the open file's: it follows a change made through another handle.
  std::ofstream(dir / "f", std::ios::binary | std::ios::trunc) << "short";
  EXPECT_EQ(file->size(), 5u);
}

TEST(FileReader, TheSystemsReasonWhenItCannotRead) {
  testing::TempDir dir;
  EXPECT_EQ(FileReader::open(dir / "missing").error(), system_error(std::errc::no_such_file_or_directory));
  // A folder fails at the open on some systems and at the first read on others.
  auto folder = FileReader::open(dir.path());
  std::expected<std::size_t, std::error_code> read = std::unexpected(folder ? std::error_code() : folder.error());
  if (folder) {
    char buffer[16];
    read = folder->read(buffer, sizeof buffer);
  }
  EXPECT_EQ(read, std::unexpected(system_error(std::errc::is_a_directory)));
}

TEST(FileWriter, WritesPiecesInPlaceOfTheOldContent) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "f", "an old and longer content"));
  auto file = FileWriter::create(dir / "f");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new "));
  ASSERT_TRUE(file->write(std::string("\0bytes", 6)));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_file_text(dir / "f"), std::string("new \0bytes", 10));
  EXPECT_EQ(file->write("late"), std::unexpected(system_error(std::errc::bad_file_descriptor)));

  auto moved = FileWriter::create(dir / "g");
  ASSERT_TRUE(moved);
  FileWriter holder = std::move(*moved);
  ASSERT_TRUE(holder.write("kept"));
  ASSERT_TRUE(holder.close());
  EXPECT_EQ(read_file_text(dir / "g"), "kept");

  fs::create_directory(dir / "folder");
  EXPECT_EQ(FileWriter::create(dir / "missing" / "f").error(), system_error(std::errc::no_such_file_or_directory));
  EXPECT_EQ(FileWriter::create(dir / "folder").error(), system_error(std::errc::is_a_directory));
}

TEST(WriteFileAtomically, AFailureLeavesTheTargetAndNoTemporary) {
  testing::TempDir dir;
  fs::create_directories(dir / "target-is-a-folder" / "inside");
  EXPECT_FALSE(write_file_atomically(dir / "target-is-a-folder", "x"));
  EXPECT_TRUE(fs::is_directory(dir / "target-is-a-folder" / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target-is-a-folder"});

  EXPECT_EQ(write_file_atomically(dir / "no-such-folder" / "f", "x"),
            std::unexpected(system_error(std::errc::no_such_file_or_directory)));
}

// Another thread reads while the file is rewritten: every read sees one whole version.
TEST(WriteFileAtomically, AReaderNeverSeesAPartialFile) {
  testing::TempDir dir;
  const fs::path path = dir / "history.json";
  const std::string versions[] = {std::string(100000, 'a'), std::string(50000, 'b')};
  ASSERT_TRUE(write_file_atomically(path, versions[0]));

  // Either side stops at its first failure, and the writer always says it is done, so a fault
  // fails the test instead of leaving the reader waiting.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      auto written = write_file_atomically(path, versions[i % 2]);
      if (!written) {
        ADD_FAILURE() << "write " << i << ": " << written.error().message();
        break;
      }
    }
    done = true;
  });
  int reads = 0;
  bool whole = true;
  while (whole && (!done || reads == 0)) {
    auto text = read_file_text(path);
    EXPECT_TRUE(text) << "the file is never missing";
    whole = text && (*text == versions[0] || *text == versions[1]);
    EXPECT_TRUE(!text || whole) << "a partial file of " << text->size() << " bytes";
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace ostrel
