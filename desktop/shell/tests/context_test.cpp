/*
 * Checks the values the shell starts from and the thread it starts on. The context tests build an
 * AppContext from page tables, with and without an icon, and compare its fields with fixed texts
 * and with the icon file on disk. The thread tests run a body on a thread of a given stack size
 * and look at its result, or at the error when the thread cannot be created.
 */
#include "desktop/shell/context.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/files.hpp"
#include "desktop/assets.hpp"
#include "desktop/shell/page_api.hpp"
#include "desktop/shell/startup_thread.hpp"

namespace ostrel::desktop {
namespace {

TEST(AppContext, HoldsTheProgramsWindowPagesAndIcon) {
  AppContext context = build_app_context(PageTable(program_pages()), PageTable(program_icon()));
  EXPECT_EQ(context.product_name, "ostrel");
  EXPECT_EQ(context.version, "0.1.0");
  EXPECT_EQ(context.identifier, "com.ostrel.desktop");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "ostrel 节点");
  EXPECT_EQ(context.window.width, 520);
  EXPECT_EQ(context.window.height, 560);
  EXPECT_EQ(context.start_uri, "ostrel://app/index.html");
  EXPECT_TRUE(context.pages.serve("/index.html").has_value());
  EXPECT_EQ(context.page_api_script, page_api_script());
  ASSERT_TRUE(context.icon_png.has_value());
  EXPECT_EQ(*context.icon_png, read_file(OSTREL_ICON_PNG).value_or(""));
}

// An empty page table stands for a program without an icon, which must give no value and not an
// empty picture.
TEST(AppContext, WithoutAnIconTheContextHasNone) {
  AppContext context = build_app_context(PageTable(program_pages()), PageTable());
  EXPECT_FALSE(context.icon_png.has_value());
}

TEST(StartupThread, RunsTheBodyOnItsOwnThreadWithAnEightMebibyteStack) {
  auto caller = std::this_thread::get_id();
  auto seen = run_on_startup_thread<std::pair<std::size_t, bool>>([&] {
    pthread_attr_t attributes;
    // Starts at zero, so a failed query of the attributes fails the size check below.
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &size);
      pthread_attr_destroy(&attributes);
    }
    return std::pair{size, std::this_thread::get_id() != caller};
  });
  ASSERT_TRUE(seen.has_value()) << seen.error();
  // At least, not exactly: the system may give a thread more stack than was asked for.
  EXPECT_GE(seen->first, kStartupStackBytes);
  EXPECT_TRUE(seen->second);
}

TEST(StartupThread, AStackTheSystemRefusesIsAnError) {
  // Smaller than PTHREAD_STACK_MIN: pthread_attr_setstacksize says EINVAL, and nothing runs.
  bool ran = false;
  auto result = run_on_thread_with_stack(1, [&] { ran = true; });
  ASSERT_FALSE(result.has_value());
  // Only the fixed start is compared, as the system's reason follows it.
  EXPECT_TRUE(result.error().starts_with("无法创建启动线程: ")) << result.error();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ostrel::desktop
