// ostrel-desktop: the owner's tray program. Builds the application context on the start-up
// thread, wires the program's commands and the agent's stop into the shell and runs it until
// the tray's quit.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "desktop/agent_record.hpp"
#include "desktop/app.hpp"
#include "desktop/program/assets.hpp"
#include "desktop/program/program.hpp"
#include "desktop/commands.hpp"
#include "desktop/own_environment.hpp"
#include "desktop/shell/context.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/startup_thread.hpp"

using namespace ostrel;
using namespace ostrel::desktop;

int main() {
  // WebKit's DMA-BUF renderer fails on X11 with NVIDIA's driver (an empty or crashing view),
  // which is what the owners' machines run; the shared-memory path works everywhere. It must be
  // set before GTK or WebKit start and before any thread exists, and an owner's own choice wins.
  // It is the web view's alone: the agent and ComfyUI don't get it from us.
  set_for_this_program("WEBKIT_DISABLE_DMABUF_RENDERER", "1");

  auto context = run_on_startup_thread<AppContext>(
      [] { return program_context(PageTable(program_pages()), PageTable(program_icon())); });
  if (!context) {
    fmt::print(stderr, "{}: {}\n", kStartupFailedText, context.error());
    return EXIT_FAILURE;
  }

  Shell shell(std::move(*context));
  // Never destroyed: a relay thread may outlive main(). The agent it starts is remembered for
  // the next run, which takes it over if this one ends without the tray's quit.
  static App& app = *new App{.agent = AgentProc(agent_record_path(kIdentifier))};
  auto status = shell.run(program_hooks(app, shell.events()));
  if (!status) {
    fmt::print(stderr, "{}: {}\n", kStartupFailedText, status.error().message());
    return EXIT_FAILURE;
  }
  return *status;
}
