// ostrel-desktop: the owner's tray program. Builds the application context on the start-up
// thread, wires the program's commands and the agent's stop into the shell and runs it until
// the tray's quit.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "desktop/assets.hpp"
#include "desktop/hub.hpp"
#include "desktop/shell/context.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/startup_thread.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::desktop;

// What the program puts into the shell: the pages' commands and the agent's stop for the
// tray's quit. For now only hub_endpoint, so the main page can show its hub; the agent's
// supervisor and the rest of the command table take the events to relay its output.
ShellHooks program_hooks(std::shared_ptr<EventSink> /*events*/) {
  ShellHooks hooks;
  hooks.commands = [](std::string_view name, const Json&) -> CommandReply {
    if (name == "hub_endpoint") {
      HubAddr hub = hub_endpoint();
      return Json{{"base", hub.base}, {"ws", hub.ws}};
    }
    return std::nullopt;
  };
  hooks.stop_agent = [] {};  // no agent is started yet
  return hooks;
}

}  // namespace

int main() {
  // WebKit's DMA-BUF renderer fails on X11 with NVIDIA's driver (an empty or crashing view),
  // which is what the owners' machines run; the shared-memory path works everywhere. It must be
  // set before GTK or WebKit start and before any thread exists, and an owner's own choice wins.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

  auto context = run_on_startup_thread<AppContext>(
      [] { return build_app_context(PageTable(program_pages()), PageTable(program_icon())); });
  if (!context) {
    fmt::print(stderr, "{}: {}\n", kStartupFailedText, context.error());
    return EXIT_FAILURE;
  }

  Shell shell(std::move(*context));
  auto status = shell.run(program_hooks(shell.events()));
  if (!status) {
    fmt::print(stderr, "{}: {}\n", kStartupFailedText, status.error().message());
    return EXIT_FAILURE;
  }
  return *status;
}
