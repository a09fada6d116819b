#pragma once
// A desktop of the test's own for the shell's tests: a virtual X server, a private session bus
// and a window manager (openbox, so a close request takes the path a person's click does), all
// started here and stopped when the session ends. X is queried through Xlib directly.

#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fixtures/run_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/virtual_display.hpp"

namespace ostrel::testing {

// Long enough for WebKit's first start on a busy machine; a working run takes about a second.
inline constexpr std::chrono::seconds kDesktopLimit{60};

struct WindowState {
  int width = 0;
  int height = 0;
  bool viewable = false;
  std::string title;  // _NET_WM_NAME
};

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Empty when everything came up; else what did not.
  const std::string& failure() const { return failure_; }

  // The environment of a program on this desktop: its display and bus, and a home, runtime
  // and data folders of its own.
  ProcessOptions program_options() const;
  std::filesystem::path runtime_folder() const { return dir_ / "run"; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // The managed top-level windows with that title, in the window manager's order.
  std::vector<Window> windows_titled(std::string_view title);
  // Waits for the first of them to be managed.
  std::optional<Window> wait_for_window(std::string_view title);
  // Nothing once the window is gone.
  std::optional<WindowState> state(Window window);
  bool wait_until_viewable(Window window, bool viewable);
  std::optional<Window> active_window();
  bool wait_until_active(Window window);
  // A click of the first mouse button at that point of the window, through xdotool.
  bool click(Window window, int x, int y);
  // Asks the window manager to close the window, as its close button does.
  bool request_close(Window window);

 private:
  std::optional<std::string> utf8_property(Window window, const char* name);
  std::vector<Window> window_list(Window on, const char* name);

  TempDir dir_;
  std::string failure_;
  VirtualDisplay xvfb_{"1024x768x24"};
  std::unique_ptr<ChildProcess> bus_;
  std::string bus_address_;
  std::unique_ptr<ChildProcess> window_manager_;
  Display* x_ = nullptr;
};

}  // namespace ostrel::testing
