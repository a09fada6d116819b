#include "idle/foreground_window.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// A 1920x1080 monitor at the origin, and the styles Windows gives: an application's top-level
// window (WS_OVERLAPPEDWINDOW), a borderless full-screen one (WS_POPUP | WS_VISIBLE).
constexpr ScreenRect kMonitor{.left = 0, .top = 0, .right = 1920, .bottom = 1080};
constexpr std::uint32_t kOverlappedWindow = 0x00CF0000;
constexpr std::uint32_t kPopup = 0x90000000;

TEST(IsFullscreenApp, ByClassStyleAndRectangle) {
  // A maximised window reaches past the monitor by its resize borders.
  constexpr ScreenRect kMaximised{.left = -8, .top = -8, .right = 1928, .bottom = 1088};
  constexpr ScreenRect kWorkArea{.left = 0, .top = 0, .right = 1920, .bottom = 1040};
  struct Case {
    const char* name;
    const char* class_name;
    std::uint32_t style;
    ScreenRect bounds;
    bool fullscreen;
  };
  const Case cases[] = {
      {"borderless game", "UnityWndClass", kPopup, kMonitor, true},
      {"exclusive full screen past the edges", "SDL_app", kPopup, kMaximised, true},
      {"browser in F11 (caption dropped)", "Chrome_WidgetWin_1", kPopup | kWindowMaximized, kMonitor, true},
      {"window one pixel short", "UnityWndClass", kPopup, {.left = 0, .top = 0, .right = 1919, .bottom = 1080}, false},
      {"window off to the right", "UnityWndClass", kPopup, {.left = 1, .top = 0, .right = 1921, .bottom = 1080}, false},
      {"maximised editor above the taskbar", "Notepad", kOverlappedWindow | kWindowMaximized, kWorkArea, false},
      {"maximised editor under an auto-hidden taskbar", "Notepad", kOverlappedWindow | kWindowMaximized, kMaximised,
       false},
      {"captioned window sized to the monitor, not maximised", "Notepad", kOverlappedWindow, kMonitor, true},
      {"maximised without a full caption (border only)", "ConsoleWindowClass", 0x00800000 | kWindowMaximized,
       kMaximised, true},
      {"desktop after Win+D", "WorkerW", 0x96000000, kMonitor, false},
      {"desktop's program manager", "Progman", 0x96000000, kMonitor, false},
      {"taskbar", "Shell_TrayWnd", 0x96000000, kMonitor, false},
      {"taskbar of another monitor", "Shell_SecondaryTrayWnd", 0x96000000, kMonitor, false},
      {"Start and search", "Windows.UI.Core.CoreWindow", 0x96000000, kMonitor, false},
      {"Task View on Windows 10", "MultitaskingViewFrame", 0x96000000, kMonitor, false},
      {"Task View on Windows 11", "XamlExplorerHostIslandWindow", 0x96000000, kMonitor, false},
      {"task switcher changing over", "ForegroundStaging", 0x96000000, kMonitor, false},
  };
  for (const auto& c : cases) {
    ForegroundWindow window{.class_name = c.class_name, .style = c.style, .bounds = c.bounds, .monitor = kMonitor};
    EXPECT_EQ(is_fullscreen_app(window), c.fullscreen) << c.name;
  }
}

// A monitor left of or above the main one has negative coordinates.
TEST(IsFullscreenApp, MonitorAwayFromTheOrigin) {
  constexpr ScreenRect kLeftMonitor{.left = -2560, .top = -200, .right = 0, .bottom = 1240};
  ForegroundWindow window{
      .class_name = "UnityWndClass", .style = kPopup, .bounds = kLeftMonitor, .monitor = kLeftMonitor};
  EXPECT_TRUE(is_fullscreen_app(window));
  window.bounds = kMonitor;
  EXPECT_FALSE(is_fullscreen_app(window));
}

}  // namespace
}  // namespace ostrel
