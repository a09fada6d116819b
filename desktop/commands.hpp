#pragma once
// The page commands: the twelve native operations the program's own pages may run, by name,
// with an object of arguments, answered with a JSON value or an error text.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "desktop/open_url.hpp"
#include "desktop/supervisor.hpp"

namespace ostrel::desktop {

// A command's answer: the reply value, or the text the page's call is rejected with. Objects keep
// the order their members were written in (a ComfyCfg answers url, install_dir, port).
using CommandReply = std::expected<OrderedJson, std::string>;

// Hands an event to every page. The shell delivers it on its UI thread; this may be called
// from any thread (the agent's output relays call it).
using EventEmitter = std::function<void(std::string_view event, const Json& payload)>;

// What the commands share for the life of the program.
struct App {
  EventEmitter emit = {};
  UrlOpener open_url = open_in_default_browser;
  // Where the installed and the built agent are looked for; the tests point it elsewhere.
  std::optional<std::filesystem::path> own_folder = own_executable_folder();
  AgentProc agent;
};

// Runs the named command with the page's arguments. Nothing for a name outside the table: the
// shell answers that with its own not-found error. Arguments are decoded before the command
// runs; one that is missing, of the wrong kind or out of range is refused with a text naming
// it and the command.
std::optional<CommandReply> dispatch_command(App& app, std::string_view name, const Json& args);

// The tray's quit, before the program ends: the agent stopped as stop_node stops it; a poisoned
// slot is left alone.
void stop_agent_for_quit(App& app);

}  // namespace ostrel::desktop
