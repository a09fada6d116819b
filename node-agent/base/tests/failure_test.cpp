#include "base/failure.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct ComponentError {
  std::string text;
  std::string message() const { return "组件错误: " + text; }
};

TEST(Failure, ChainsContextOutermostFirst) {
  Failure twice = Failure::from(ComponentError{"x"}).context("创建 HTTP 客户端失败").context("启动");
  EXPECT_EQ(twice.message(), "启动");
  EXPECT_EQ(twice.alternate(), "启动: 创建 HTTP 客户端失败: 组件错误: x");
  EXPECT_EQ(twice.chain().size(), 3u);
}

}  // namespace
}  // namespace ostrel
