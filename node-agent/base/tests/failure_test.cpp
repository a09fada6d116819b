#include "base/failure.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct ComponentError {
  std::string text;
  std::string message() const { return "组件错误: " + text; }
};

TEST(Failure, ChainsContextOutermostFirst) {
  std::expected<int, ComponentError> failed = std::unexpected(ComponentError{"x"});
  auto wrapped = with_context(std::move(failed), "创建 HTTP 客户端失败");
  ASSERT_FALSE(wrapped.has_value());
  auto twice = with_context(std::move(wrapped), "启动");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "启动");
  EXPECT_EQ(twice.error().alternate(), "启动: 创建 HTTP 客户端失败: 组件错误: x");
}

TEST(Failure, PassesValuesThrough) {
  std::expected<int, ComponentError> ok = 7;
  auto wrapped = with_context(std::move(ok), "unused");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(*wrapped, 7);
}

}  // namespace
}  // namespace ostrel
