#include "idle/x11_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace ostrel {
namespace {

// Xlib's default handlers print to standard error and end the process: on a protocol error
// (a window that vanished between two requests) and on a lost connection. Ours stay silent
// and let the failing call return; the readings then count as failed.
int ignore_protocol_error(Display*, XErrorEvent*) { return 0; }
int ignore_io_error(Display*) { return 0; }

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_protocol_error);
    XSetIOErrorHandler(ignore_io_error);
  });
}

void mark_broken(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

// The 32-bit items of a window property of the given type; empty when the window or the
// property is missing or has another type.
std::vector<unsigned long> property_items(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual_type,
                                  &actual_format, &count, &remaining, &data);
  std::vector<unsigned long> items;
  if (status == Success && data != nullptr && actual_type == type && actual_format == 32) {
    // Xlib hands 32-bit items over as longs, whatever the size of long.
    auto* values = reinterpret_cast<unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

// An atom that already exists on the server; None when no client has ever named it.
Atom existing_atom(Display* display, const char* name) { return XInternAtom(display, name, True); }

bool active_window_is_fullscreen(Display* display) {
  Atom active = existing_atom(display, "_NET_ACTIVE_WINDOW");
  if (active == None) return false;  // no EWMH window manager ever ran on this server
  auto windows = property_items(display, DefaultRootWindow(display), active, XA_WINDOW);
  if (windows.empty() || windows.front() == None) return false;
  Atom wm_state = existing_atom(display, "_NET_WM_STATE");
  Atom fullscreen = existing_atom(display, "_NET_WM_STATE_FULLSCREEN");
  if (wm_state == None || fullscreen == None) return false;
  auto states = property_items(display, windows.front(), wm_state, XA_ATOM);
  return std::ranges::find(states, fullscreen) != states.end();
}

}  // namespace

X11Desktop::~X11Desktop() { disconnect(); }

std::optional<std::uint64_t> X11Desktop::input_idle_ms() {
  Display* display = connection();
  if (display == nullptr || !has_screensaver_) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return std::nullopt;
  Status ok = XScreenSaverQueryInfo(display, DefaultRootWindow(display), info);
  std::uint64_t idle = info->idle;
  XFree(info);
  if (ok == 0) return std::nullopt;
  return unless_broken(idle);
}

std::optional<bool> X11Desktop::fullscreen_app() {
  Display* display = connection();
  if (display == nullptr) return std::nullopt;
  return unless_broken(active_window_is_fullscreen(display));
}

Display* X11Desktop::connection() {
  // Xlib never revives a lost connection, and a reading may have failed without looking at
  // it (no extension, a failed query); a restarted server needs a new one.
  if (broken_) disconnect();
  if (display_ != nullptr) return display_;
  install_handlers_once();
  display_ = XOpenDisplay(nullptr);  // DISPLAY names the server; unset fails at once
  if (display_ == nullptr) return nullptr;
  broken_ = false;
  XSetIOErrorExitHandler(display_, mark_broken, &broken_);
  int event_base = 0;
  int error_base = 0;
  has_screensaver_ = XScreenSaverQueryExtension(display_, &event_base, &error_base) != 0;
  return display_;
}

// A reading taken over a connection that broke on the way is not a reading; the next call
// connects anew.
template <class T>
std::optional<T> X11Desktop::unless_broken(T value) {
  if (!broken_) return value;
  disconnect();
  return std::nullopt;
}

void X11Desktop::disconnect() {
  if (display_ != nullptr) XCloseDisplay(display_);
  display_ = nullptr;
  has_screensaver_ = false;
}

}  // namespace ostrel
