#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/work_dir.hpp"
#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

// The same volume asked through the C++ library: the two readings differ only by what other
// programs wrote in between, far less than a gigabyte on any machine that runs the tests.
TEST(FreeDisk, AnswersForTheTempFolderAndNotForAMissingOne) {
  testing::TempDir dir;
  BlockingPool pool(1);
  auto gb = testing::run_to_end(free_disk_gb(pool, dir.path()));
  ASSERT_TRUE(gb.has_value());
  EXPECT_GT(*gb, 0.0);
  EXPECT_NEAR(*gb, static_cast<double>(std::filesystem::space(dir.path()).available) / 1e9, 1.0);
  EXPECT_EQ(testing::run_to_end(free_disk_gb(pool, dir / "no such folder")), std::nullopt);
}

}  // namespace
}  // namespace ostrel
