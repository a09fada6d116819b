#pragma once
// The desktop shell: one application (unique on the session bus), one window with the web
// view showing the program's pages, and the tray. The program's own code reaches it through
// three things only: the command handler the pages' invoke runs, the event sink the core
// emits its events through, and the agent's stop that the tray's quit runs.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "desktop/shell/context.hpp"
#include "desktop/shell/page_api.hpp"

namespace ostrel::desktop {

// Events for the pages (the agent's output lines as agent-log). emit may be called from any
// thread, before, during or after the event loop: the payload is serialised at once and queued
// for the main loop, which hands the page everything queued in one call once the page has run
// the previous one (log lines that younger ones would push out of the page's view may be
// dropped on the way, AppContext::event_bounds); without a page they are dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

struct ShellHooks {
  CommandHandler commands;
  std::function<void()> stop_agent;  // the tray's quit runs it before the program ends
};

struct ShellFailure {
  enum class Kind {
    NoDisplay,  // no display to open: the program cannot show anything
    Startup,    // the application did not start (registration, the start-up hook)
  };

  Kind kind = Kind::Startup;
  std::string detail;  // NoDisplay: the DISPLAY asked for, quoted, or empty when none is set

  // The shell's description, printed after "ostrel 桌面壳启动失败: ".
  std::string message() const;
};

// What the program prints before the failure's own text when it cannot start.
inline constexpr std::string_view kStartupFailedText = "ostrel 桌面壳启动失败";

class Shell {
 public:
  explicit Shell(AppContext context);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Valid for as long as anyone holds it, also after the shell is gone (then it drops events).
  std::shared_ptr<EventSink> events() const;

  // Opens the display, registers the application, builds the window and the tray and runs
  // the event loop until the tray's quit. The exit status once it ran; the failure when it
  // could not start. When the application already runs in this session, that one's window is
  // shown instead and this returns 0 at once.
  std::expected<int, ShellFailure> run(ShellHooks hooks);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::desktop
