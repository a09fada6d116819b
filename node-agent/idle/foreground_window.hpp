#pragma once
// Whether the window in front is a full-screen application: a decision over what Windows says
// of the window (its class, its style, its rectangle and its monitor's), portable so that it is
// tested on every platform.

#include <cstdint>
#include <string>

namespace ostrel {

// The window style bits the decision looks at, as <windows.h> defines them.
inline constexpr std::uint32_t kWindowCaption = 0x00C00000;  // WS_CAPTION: title bar (border and dialog frame)
inline constexpr std::uint32_t kWindowMaximized = 0x01000000;  // WS_MAXIMIZE

// Screen coordinates, right and bottom exclusive, as in a Win32 RECT.
struct ScreenRect {
  long left = 0;
  long top = 0;
  long right = 0;
  long bottom = 0;
};

struct ForegroundWindow {
  std::string class_name;
  std::uint32_t style = 0;
  ScreenRect bounds;
  ScreenRect monitor;
};

// A window covering its whole monitor, unless it is one of the desktop's or the shell's own
// windows (which cover it whenever the owner is at the desktop, in Start or in Task View) or a
// maximised window with a title bar (under an auto-hidden taskbar it covers the monitor too, and
// is an owner at work, not a game or a film).
bool is_fullscreen_app(const ForegroundWindow& window);

}  // namespace ostrel
