#include <gtest/gtest.h>

#include "base/files.hpp"
#include "desktop/program/assets.hpp"
#include "desktop/program/program.hpp"
#include "desktop/shell/page_api.hpp"

namespace ostrel::desktop {
namespace {

TEST(AppContext, HoldsTheProgramsWindowPagesAndIcon) {
  AppContext context = program_context(PageTable(program_pages()), PageTable(program_icon()));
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

TEST(AppContext, WithoutAnIconTheContextHasNone) {
  AppContext context = program_context(PageTable(program_pages()), PageTable());
  EXPECT_FALSE(context.icon_png.has_value());
}

}  // namespace
}  // namespace ostrel::desktop
