#include "desktop/shell/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::desktop {
namespace {

TEST(Tray, TheMenuHasItsTwoItemsInOrder) {
  EXPECT_EQ(kTrayId, "ostrel-tray");
  EXPECT_EQ(kTrayTitle, "ostrel 节点");
  ASSERT_EQ(kTrayItems.size(), 2u);
  EXPECT_EQ(kTrayItems[0].id, "show");
  EXPECT_EQ(kTrayItems[0].text, "显示窗口");
  EXPECT_EQ(kTrayItems[1].id, "quit");
  EXPECT_EQ(kTrayItems[1].text, "退出（停止接单）");
}

TEST(Tray, EachItemRunsItsActions) {
  struct Case {
    std::string_view id;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {"show", {"show_window"}},
      {"quit", {"stop_agent", "exit 0"}},  // the agent stops before the program ends
      {"quitx", {}},
      {"Show", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ran;
    TrayActions actions;
    actions.show_window = [&] { ran.push_back("show_window"); };
    actions.stop_agent = [&] { ran.push_back("stop_agent"); };
    actions.exit = [&](int status) { ran.push_back("exit " + std::to_string(status)); };
    on_tray_menu_event(c.id, actions);
    EXPECT_EQ(ran, c.actions) << c.id;
  }
}

}  // namespace
}  // namespace ostrel::desktop
