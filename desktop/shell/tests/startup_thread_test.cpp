#include "desktop/shell/startup_thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::desktop {
namespace {

TEST(StartupThread, RunsTheBodyOnItsOwnThreadWithAnEightMebibyteStack) {
  auto caller = std::this_thread::get_id();
  auto seen = run_on_startup_thread<std::pair<std::size_t, bool>>([&] {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &size);
      pthread_attr_destroy(&attributes);
    }
    return std::pair{size, std::this_thread::get_id() != caller};
  });
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_GE(seen->first, kStartupStackBytes);
  EXPECT_TRUE(seen->second);
}

TEST(StartupThread, AStackTheSystemRefusesIsAnError) {
  // Smaller than PTHREAD_STACK_MIN: pthread_attr_setstacksize says EINVAL, and nothing runs.
  bool ran = false;
  auto result = run_on_thread_with_stack(1, [&] { ran = true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("无法创建启动线程: ")) << result.error();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ostrel::desktop
