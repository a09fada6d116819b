#include "desktop/program/program.hpp"

#include <utility>

#include "desktop/app.hpp"

namespace ostrel::desktop {

ProgramInfo program_info() {
  return ProgramInfo{kProductName, kVersion, kIdentifier,
                     WindowConfig{kWindowLabel, kWindowTitle, kWindowWidth, kWindowHeight}, kWindowPage};
}

AppContext program_context(PageTable pages, PageTable icons) {
  AppContext context = build_app_context(program_info(), std::move(pages), std::move(icons));
  // Only the main page listens to the agent's lines, and it keeps the latest of them.
  context.event_bounds = {EventBound{"agent-log", kLogViewLines}};
  return context;
}

ShellHooks program_hooks(App& app, std::shared_ptr<EventSink> events) {
  app.emit = [events = std::move(events)](std::string_view event, const Json& payload) {
    events->emit(event, payload);
  };
  ShellHooks hooks;
  hooks.commands = [&app](std::string_view name, const Json& args) { return dispatch_command(app, name, args); };
  hooks.stop_agent = [&app] { stop_agent_for_quit(app); };
  return hooks;
}

}  // namespace ostrel::desktop
