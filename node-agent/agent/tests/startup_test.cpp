/*
 * Checks, on real temporary folders, how the node's identity is chosen and kept on disk, and how
 * the start-up folder checks succeed or fail. The identity tests share a fixture whose loads
 * differ only in the id option, so a changed result comes from that option or from what the
 * node_id file holds. The folder tests each make their own temporary directory.
 */
#include "agent/startup.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"

#include "protocol/ids.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

using testing::TempDir;

// A missing file reads as empty text, so absence has to be tested with exists instead.
std::string read_file(const std::filesystem::path& path) { return read_file_text(path).value_or(""); }

class NodeIdentityTest : public ::testing::Test {
 protected:
  // Each call builds a new StateFolder on the same path, so a second call in a test stands for a
  // restart that finds the first one's file.
  Result<NodeIdentity> load(const std::optional<std::string>& option) {
    return load_node_identity(StateFolder(dir / "home"), option, "fp", "Linux|CPU|no-serial", std::string("书房"),
                              std::nullopt);
  }
  std::filesystem::path id_file() const { return dir / "home" / "node_id"; }

  // GoogleTest builds a new fixture object for each test, so no node_id file carries over.
  TempDir dir;
};

TEST_F(NodeIdentityTest, DerivesWritesAndThenReadsBackTheSameId) {
  auto first = load(std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().alternate();
  EXPECT_EQ(first->node_id, derive_node_id("Linux|CPU|no-serial"));
  EXPECT_EQ(first->fingerprint, "fp");
  EXPECT_EQ(first->display_name, "书房");
  EXPECT_EQ(read_file(id_file()), first->node_id + "\n");

  auto second = load(std::nullopt);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->node_id, first->node_id);
}

TEST_F(NodeIdentityTest, UsesAStoredIdAsTrimmedAndReplacesAnInvalidOne) {
  std::filesystem::create_directories(id_file().parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are written before load
  // reads them.
  std::ofstream(id_file(), std::ios::binary) << "  node_0123abcd\n\n";
  auto stored = load(std::nullopt);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->node_id, "node_0123abcd");
  EXPECT_EQ(read_file(id_file()), "  node_0123abcd\n\n");  // left as it was

  std::ofstream(id_file()) << "dev_XYZ";
  auto replaced = load(std::nullopt);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->node_id, derive_node_id("Linux|CPU|no-serial"));
  EXPECT_EQ(read_file(id_file()), replaced->node_id + "\n");
}

TEST_F(NodeIdentityTest, AValidOptionWinsAndLeavesTheFileAlone) {
  auto given = load(std::string("dev_00000000"));
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->node_id, "dev_00000000");
  EXPECT_FALSE(std::filesystem::exists(id_file()));

  // Eight hex digits, but in upper case: the pattern takes a-f only. A bad option is an error,
  // with no fallback to the derived id.
  auto invalid = load(std::string("dev_0123ABCD"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().alternate(), "--node-id 不合法（协议要求 ^(dev|node)_[0-9a-f]{8}$）：dev_0123ABCD");
}

TEST_F(NodeIdentityTest, ReportsTheFileItCouldNotWrite) {
  // A regular file at this path keeps the folder, and so node_id inside it, from being created.
  std::ofstream(dir / "home") << "a file where the folder should be";
  auto failed = load(std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "写入 " + id_file().string() + " 失败");
  EXPECT_EQ(failed.error().chain().size(), 2u);
}

TEST(ProbeWritable, LeavesTheFolderWithoutTheProbeFile) {
  TempDir dir;
  auto work = dir / "a" / "work";
  ASSERT_TRUE(probe_writable(work).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(work));
  EXPECT_FALSE(std::filesystem::exists(work / ".ostrel-write-probe"));
}

TEST(ProbeWritable, NamesTheFolderItCouldNotMakeOrWrite) {
  TempDir dir;
  // A path below a regular file cannot be created even by root, which permission bits would not
  // stop.
  std::ofstream(dir / "file") << "x";
  auto not_made = probe_writable(dir / "file" / "work");
  ASSERT_FALSE(not_made.has_value());
  EXPECT_EQ(not_made.error().message(), "创建 " + (dir / "file" / "work").string() + " 失败");

  // A probe name taken by a folder makes the write fail.
  std::filesystem::create_directories(dir / "work" / ".ostrel-write-probe");
  auto not_written = probe_writable(dir / "work");
  ASSERT_FALSE(not_written.has_value());
  EXPECT_EQ(not_written.error().message(), "写入 " + (dir / "work").string() + " 失败");
}

TEST(EnsureStateHome, CreatesTheFolder) {
  TempDir dir;
  // Neither x nor y exists yet, so missing parents must be created too.
  auto made = ensure_state_home(StateFolder(dir / "x" / "y"));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, dir / "x" / "y");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x" / "y"));
}

}  // namespace
}  // namespace ostrel
