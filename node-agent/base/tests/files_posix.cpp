#include "base/files.hpp"

#include <sys/stat.h>


#include <gtest/gtest.h>

#include "base/tests/folder_names.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::names_in;

TEST(ReadFile, KernelFilesThatReportNoSize) {
  auto text = read_file("/proc/self/status");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Pid:"), std::string::npos);
}

mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(WriteFileAtomically, ReplacesTheWholeFileWithTheGivenMode) {
  testing::TempDir dir;
  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_file_atomically(dir / "shared.json", "{}"));
  ASSERT_TRUE(write_file_atomically(dir / "private.json", "secret", kPrivateFileMode));
  ASSERT_TRUE(write_file_atomically(dir / "private.json", "new secret", kPrivateFileMode));
  ::umask(old_mask);

  EXPECT_EQ(read_file_text(dir / "shared.json"), "{}");
  EXPECT_EQ(read_file_text(dir / "private.json"), "new secret");
  EXPECT_EQ(mode_of(dir / "shared.json"), 0644u);
  EXPECT_EQ(mode_of(dir / "private.json"), 0600u) << "the secret is never readable by others, not even briefly";
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"private.json", "shared.json"})) << "no temporary left";
}

}  // namespace
}  // namespace ostrel
