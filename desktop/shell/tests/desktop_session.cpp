/*
 * Builds a private desktop in a fixed order: virtual X server, session bus, Xlib connection,
 * window manager. The first step that fails writes its reason to failure_ and ends the
 * constructor, so the queries may be used only while failure() is empty, as they need x_. Programs
 * join the desktop through the environment from program_options(). What they show is read from
 * window properties that the window manager keeps on the root window, and the waits poll those
 * reads.
 */
#include "desktop/shell/tests/desktop_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "base/files.hpp"

namespace ostrel::testing {
namespace {

const std::filesystem::path kDbusDaemon = "/usr/bin/dbus-daemon";
const std::filesystem::path kOpenbox = "/usr/bin/openbox";

// A query of a window that has just gone is an error X reports asynchronously; Xlib's default
// handler would end the test program for it.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Polls a condition until it holds or the limit passes; for states of another process that
// announce themselves nowhere (a window mapped, a property set).
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = kDesktopLimit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once and once more after the
  // last sleep, even when that sleep passed the limit.
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A bus of the test's own, with no service folders: nothing on it is started on demand, so no
// service of the machine outlives the test or answers in it.
constexpr std::string_view kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@FOLDER@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

DesktopSession::DesktopSession() {
  // Xlib keeps one error handler for the whole process, so this also covers other connections of
  // the test program.
  XSetErrorHandler(ignore_x_error);
  // These folders back the environment that program_options() hands out, and "bus" holds the
  // socket of the session bus.
  for (const char* folder : {"run", "home", "config", "data", "cache", "bus"}) {
    std::filesystem::create_directories(dir_ / folder);
  }
  ::chmod((dir_ / "run").c_str(), 0700);
  // Returning early leaves the later members null, which the destructor allows for.
  if (xvfb_.name().empty()) {
    failure_ = "Xvfb did not start";
    return;
  }

  std::string config(kBusConfig);
  // 8 is the length of "@FOLDER@"; with a folder /tmp/t/bus the line becomes unix:dir=/tmp/t/bus,
  // and the daemon picks the socket's name itself.
  config.replace(config.find("@FOLDER@"), 8, (dir_ / "bus").string());
  (void)write_file(dir_ / "bus.conf", config);
  // --nofork keeps the daemon as this very child, so the destructor's kill reaches it. The
  // socket's name is not known beforehand, so the daemon prints its address to descriptor 2, its
  // error output.
  bus_ = std::make_unique<ChildProcess>(
      kDbusDaemon, std::vector<std::string>{"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile",
                                            "--print-address=2"});
  auto address = bus_->wait_for_line("unix:", kDesktopLimit);
  if (!address) {
    failure_ = "the session bus did not start";
    return;
  }
  // Must be set before program_options() is called below, which copies it into the environment.
  bus_address_ = *address;

  x_ = XOpenDisplay(xvfb_.name().c_str());
  if (!x_) {
    failure_ = "cannot open " + xvfb_.name();
    return;
  }
  ProcessOptions options = program_options();
  window_manager_ = std::make_unique<ChildProcess>(kOpenbox, std::vector<std::string>{"--sm-disable"}, options);
  // A window manager sets this property on the root window once it has taken over. Before that
  // there may be no client list to read and nobody to answer a close request.
  bool managing = eventually([&] { return !window_list(DefaultRootWindow(x_), "_NET_SUPPORTING_WM_CHECK").empty(); });
  if (!managing) failure_ = "openbox did not start";
}

// Takes things down in reverse order. The X connection is closed while the server still runs,
// because Xlib ends the whole process when it loses its server. The null checks cover a
// constructor that returned early.
DesktopSession::~DesktopSession() {
  if (window_manager_) window_manager_->kill(SIGTERM);
  if (x_) XCloseDisplay(x_);
  if (bus_) bus_->kill(SIGTERM);
  xvfb_.stop();
}

ProcessOptions DesktopSession::program_options() const {
  ProcessOptions options;
  options.env["DISPLAY"] = xvfb_.name();
  // GTK can prefer Wayland over X11, so an inherited value could lead the program to the machine's
  // real desktop.
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  options.env["HOME"] = (dir_ / "home").string();
  options.env["XDG_RUNTIME_DIR"] = runtime_folder().string();
  options.env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
  options.env["XDG_DATA_HOME"] = (dir_ / "data").string();
  options.env["XDG_CACHE_HOME"] = (dir_ / "cache").string();
  // No accessibility bus, settings daemon or virtual file system to look for on this bus.
  options.env["NO_AT_BRIDGE"] = "1";
  // Settings stay in the program's memory, so a run neither reads nor changes those of the person
  // at the machine.
  options.env["GSETTINGS_BACKEND"] = "memory";
  options.env["GIO_USE_VFS"] = "local";
  // Under AddressSanitizer: what GTK's and WebKit's libraries keep until the end is theirs.
  options.env["LSAN_OPTIONS"] = "suppressions=" OSTREL_LSAN_SUPPRESSIONS;
  return options;
}

// Reads a property that holds window ids. A missing property, a failed query or another format
// gives an empty list, so callers cannot tell these apart. The length limit counts 32-bit units,
// so at most 4096 windows are read.
std::vector<Window> DesktopSession::window_list(Window on, const char* name) {
  std::vector<Window> out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  Atom property = XInternAtom(x_, name, False);
  if (XGetWindowProperty(x_, on, property, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    // Xlib returns format 32 data as an array of C longs, even where a long has 64 bits. Window is
    // an unsigned long, so the cast fits.
    auto* windows = reinterpret_cast<Window*>(data);
    out.assign(windows, windows + count);
  }
  // Xlib may allocate data even when its format is not the one wanted, so it is freed outside the
  // check.
  if (data) XFree(data);
  return out;
}

// Gives nothing when the property is missing or the window is gone. The limit of 4096 units of 32
// bits allows 16384 bytes of text.
std::optional<std::string> DesktopSession::utf8_property(Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  if (XGetWindowProperty(x_, window, XInternAtom(x_, name, False), 0, 4096, False,
                         XInternAtom(x_, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data && format == 8) {
    out = std::string(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

std::vector<Window> DesktopSession::windows_titled(std::string_view title) {
  std::vector<Window> out;
  for (Window window : window_list(DefaultRootWindow(x_), "_NET_CLIENT_LIST")) {
    // A window that vanished after the list was read has no title here, and an empty optional
    // never equals a title.
    if (utf8_property(window, "_NET_WM_NAME") == title) out.push_back(window);
  }
  return out;
}

std::optional<Window> DesktopSession::wait_for_window(std::string_view title) {
  std::optional<Window> found;
  // The result can be ignored, as found stays empty when the limit passes.
  eventually([&] {
    auto windows = windows_titled(title);
    if (!windows.empty()) found = windows.front();
    return found.has_value();
  });
  return found;
}

std::optional<WindowState> DesktopSession::state(Window window) {
  XWindowAttributes attributes{};
  XSync(x_, False);
  // Returns zero for a window that is gone; the error handler set in the constructor keeps that
  // from ending the test.
  if (!XGetWindowAttributes(x_, window, &attributes)) return std::nullopt;
  // IsViewable needs the window and all its ancestors to be mapped, so a window inside an unmapped
  // frame counts as hidden.
  return WindowState{attributes.width, attributes.height, attributes.map_state == IsViewable,
                     utf8_property(window, "_NET_WM_NAME").value_or("")};
}

bool DesktopSession::wait_until_viewable(Window window, bool viewable) {
  return eventually([&] {
    // A destroyed window has no state and satisfies neither value, so waiting for false tells
    // hiding from destroying.
    auto now = state(window);
    return now && now->viewable == viewable;
  });
}

std::optional<Window> DesktopSession::active_window() {
  auto active = window_list(DefaultRootWindow(x_), "_NET_ACTIVE_WINDOW");
  // The property may be absent or hold None when no window has the focus; both mean no active
  // window.
  if (active.empty() || active.front() == None) return std::nullopt;
  return active.front();
}

bool DesktopSession::wait_until_active(Window window) {
  return eventually([&] { return active_window() == window; });
}

// The point is relative to the window's top left corner. True means only that xdotool ended with
// zero, not that the page reacted.
bool DesktopSession::click(Window window, int x, int y) {
  ProcessOptions options = program_options();
  return run_process(kXdotool, {"mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y),
                                "click", "1"},
                     options)
             .status == 0;
}

bool DesktopSession::request_close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x_, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // from a pager or the like: a direct request of the user
  // The message goes to the root window with these two masks, which is how a window manager
  // receives requests about other windows. The result tells only that the event was sent, so
  // callers must wait for its effect.
  bool sent = XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // XSendEvent only queues the event, and no query follows here that would push it out.
  XFlush(x_);
  return sent;
}

}  // namespace ostrel::testing
