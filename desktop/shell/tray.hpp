#pragma once
// The tray: its identifier, title and the two-item menu, and what each item does. The GTK side
// builds the menu from this table and calls on_tray_menu_event for every activation.

#include <array>
#include <functional>
#include <string_view>

namespace ostrel::desktop {

inline constexpr std::string_view kTrayId = "ostrel-tray";
inline constexpr std::string_view kTrayTitle = "ostrel 节点";

struct TrayItem {
  std::string_view id;
  std::string_view text;
};

// In menu order; both enabled, no accelerators.
inline constexpr std::array<TrayItem, 2> kTrayItems{{
    {"show", "显示窗口"},
    {"quit", "退出（停止接单）"},
}};

// What the menu acts on, injected so the handler can be driven without a desktop.
struct TrayActions {
  std::function<void()> show_window;      // show the window main and give it the focus
  std::function<void()> stop_agent;       // stop the agent child, as stop_node does
  std::function<void(int status)> exit;   // end the program with this status
};

// show: show_window. quit: stop_agent, then exit(0). Any other id: nothing.
void on_tray_menu_event(std::string_view id, const TrayActions& actions);

}  // namespace ostrel::desktop
