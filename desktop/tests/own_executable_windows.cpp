#include <gtest/gtest.h>

#include "desktop/own_executable.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

TEST(OwnExecutable, IsThisTestProgram) {
  auto self = own_executable();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(self->filename(), fs::path("ostrel_desktop_core_tests.exe"));
}

}  // namespace
}  // namespace ostrel::desktop
