#include "base/file_text.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

TEST(ReadFileText, WholeContentOrNothing) {
  testing::TempDir dir;
  const std::string big(20000, 'x');  // more than one read
  std::ofstream(dir / "big", std::ios::binary) << big;
  std::ofstream(dir / "empty", std::ios::binary);
  std::ofstream(dir / "bytes", std::ios::binary) << std::string("a\0\xff\n", 4);
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"big", dir / "big", big},
      {"empty", dir / "empty", ""},
      {"raw bytes", dir / "bytes", std::string("a\0\xff\n", 4)},
      {"missing", dir / "missing", std::nullopt},
      {"a folder", dir.path(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_file_text(c.path), c.want) << c.name;
}

}  // namespace
}  // namespace ostrel
