#include "idle/foreground_window.hpp"

#include <algorithm>
#include <string_view>

namespace ostrel {
namespace {

// The shell's windows that can be in front and cover a monitor:
// - Progman and WorkerW: the desktop itself (after Win+D or a click on its empty space);
// - Shell_TrayWnd and Shell_SecondaryTrayWnd: the taskbar of the main and of another monitor;
// - Windows.UI.Core.CoreWindow: Start, search and the notification centre;
// - MultitaskingViewFrame, XamlExplorerHostIslandWindow, ForegroundStaging: Task View and the
//   task switcher (Windows 10's, Windows 11's, and the one shown while it changes over).
constexpr std::string_view kShellClasses[] = {
    "Progman",
    "WorkerW",
    "Shell_TrayWnd",
    "Shell_SecondaryTrayWnd",
    "Windows.UI.Core.CoreWindow",
    "MultitaskingViewFrame",
    "XamlExplorerHostIslandWindow",
    "ForegroundStaging",
};

bool covers(const ScreenRect& outer, const ScreenRect& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
         outer.bottom >= inner.bottom;
}

}  // namespace

bool is_fullscreen_app(const ForegroundWindow& window) {
  if (std::ranges::find(kShellClasses, window.class_name) != std::end(kShellClasses)) return false;
  bool maximised = (window.style & kWindowMaximized) != 0;
  bool captioned = (window.style & kWindowCaption) == kWindowCaption;
  if (maximised && captioned) return false;
  return covers(window.bounds, window.monitor);
}

}  // namespace ostrel
