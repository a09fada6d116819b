#pragma once
// The application context: everything the shell needs to know about the program, handed to it
// by the program (which fixes it at build time) and put together once per start, before the
// event loop.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/page_events.hpp"
#include "desktop/shell/page_table.hpp"

namespace ostrel::desktop {

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  int width = 0;
  int height = 0;
};

// What the program tells the shell about itself.
struct ProgramInfo {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;  // the application's name on the session bus
  WindowConfig window;
  std::string_view start_page;  // the page the window opens, a key of the page table without "/"
};

struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;  // the application's name on the session bus
  WindowConfig window;
  std::string start_uri;  // the page the window opens
  PageTable pages;
  std::string_view page_api_script;
  // The application icon as PNG: the default window icon and the tray's image. Without one
  // the windows keep the system's icon and the tray has no image.
  std::optional<std::string> icon_png;
  // Events of which the pages keep only the latest few; the rest may be dropped on the way.
  std::vector<EventBound> event_bounds;
};

// The main page's log view shows this many of the latest lines.
inline constexpr std::size_t kLogViewLines = 200;

// The key the icon table holds the application icon under.
inline constexpr std::string_view kIconKey = "/icon.png";

// The context of the program described over its pages and icon table. Reads nothing from the
// system.
AppContext build_app_context(const ProgramInfo& program, PageTable pages, PageTable icons);

}  // namespace ostrel::desktop
