#include "desktop/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "desktop/comfy_probe.hpp"
#include "desktop/comfy_start.hpp"
#include "desktop/hub.hpp"

namespace ostrel::desktop {
namespace {

// The page's arguments of one call, read by name with the codec's kinds, so a refusal reads
// like every other decoding error of the program.
class Arguments {
 public:
  Arguments(std::string_view command, const Json& args) : command_(command), args_(args) {}

  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto value = optional<T>(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(fmt::format("command `{}`: missing argument `{}`", command_, key));
    return std::move(**value);
  }

  // Nothing when the key is missing or null.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    if (!args_.is_object()) {
      if (args_.is_null()) return std::nullopt;  // a call without arguments
      return std::unexpected(fmt::format("command `{}`: the arguments must be an object", command_));
    }
    auto found = args_.find(key);
    if (found == args_.end() || found->is_null()) return std::nullopt;
    auto value = FieldKind<T>::read(*found);
    if (!value) {
      return std::unexpected(fmt::format("command `{}`: argument `{}`: {}", command_, key, value.error().message()));
    }
    return std::move(*value);
  }

 private:
  std::string_view command_;
  const Json& args_;
};

CommandReply null_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return Json(nullptr);
}

AgentStart agent_start(App& app) {
  AgentStart start;
  start.log = [&app](const std::string& line) { app.emit("agent-log", Json(line)); };
  start.own_folder = app.own_folder;
  return start;
}

// Each command: its arguments out of the call, then the operation.
using Handler = CommandReply (*)(App&, const Arguments&);

struct Command {
  std::string_view name;
  Handler run;
};

const Command kCommands[] = {
    {"open_url",
     [](App& app, const Arguments& args) -> CommandReply {
       auto url = args.required<std::string>("url");
       if (!url) return std::unexpected(std::move(url.error()));
       return null_or(open_url(*url, app.open_url));
     }},
    {"hub_endpoint",
     [](App&, const Arguments&) -> CommandReply { return parse_json(hub_endpoint().to_json()).value(); }},
    {"start_node",
     [](App& app, const Arguments& args) -> CommandReply {
       auto minutes = args.optional<std::uint32_t>("idleMinutes");
       if (!minutes) return std::unexpected(std::move(minutes.error()));
       return start_node(app.agent, agent_start(app), *minutes);
     }},
    {"stop_node", [](App& app, const Arguments&) { return stop_node(app.agent); }},
    {"node_running", [](App& app, const Arguments&) { return node_running(app.agent); }},
    {"comfy_probe",
     [](App&, const Arguments& args) -> CommandReply {
       auto url = args.required<std::string>("url");
       if (!url) return std::unexpected(std::move(url.error()));
       auto probe = comfy_probe(*url);
       if (!probe) return std::unexpected(std::move(probe.error()));
       return Json(std::move(*probe));  // the page parses the probe's own JSON text
     }},
    {"comfy_start",
     [](App&, const Arguments& args) -> CommandReply {
       auto install_dir = args.required<std::string>("installDir");
       if (!install_dir) return std::unexpected(std::move(install_dir.error()));
       auto port = args.required<std::uint16_t>("port");
       if (!port) return std::unexpected(std::move(port.error()));
       return comfy_start(*install_dir, *port);
     }},
};

}  // namespace

std::optional<CommandReply> dispatch_command(App& app, std::string_view name, const Json& args) {
  auto command = std::ranges::find(kCommands, name, &Command::name);
  if (command == std::end(kCommands)) return std::nullopt;
  return command->run(app, Arguments(command->name, args));
}

void stop_agent_for_quit(App& app) { (void)stop_node(app.agent); }

}  // namespace ostrel::desktop
