#pragma once
// The X11 desktop's readings: input idle time through the screen-saver extension and the
// active window's full-screen state through the window manager's EWMH properties.
//
// One display connection is kept open and reopened after it failed. Not thread-safe: one
// thread at a time (the host signals give the display reads one timed reader).

#include <cstdint>
#include <optional>

struct _XDisplay;  // Xlib's Display

namespace ostrel {

class X11Desktop {
 public:
  X11Desktop() = default;
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // Milliseconds since the last keyboard or pointer input. Nothing without a display (no
  // DISPLAY, a server that refuses us, Wayland without X) or without the extension.
  std::optional<std::uint64_t> input_idle_ms();

  // Whether the active window is in full-screen state. No window manager, or none that names
  // an active window, means no full-screen window; nothing without a display.
  std::optional<bool> fullscreen_app();

 private:
  _XDisplay* connection();
  template <class T>
  std::optional<T> unless_broken(T value);
  void disconnect();

  _XDisplay* display_ = nullptr;
  bool broken_ = false;  // set when Xlib reports the connection lost
  bool has_screensaver_ = false;
};

}  // namespace ostrel
