#include "desktop/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "desktop/comfy_cfg.hpp"
#include "desktop/comfy_probe.hpp"
#include "desktop/comfy_start.hpp"
#include "desktop/folders.hpp"
#include "desktop/hub.hpp"
#include "desktop/session_file.hpp"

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
    if (!*value) return std::unexpected(fmt::format("命令 {} 缺少参数 {}", command_, key));
    return std::move(**value);
  }

  // Nothing when the key is missing or null.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    if (!args_.is_object()) {
      if (args_.is_null()) return std::nullopt;  // a call without arguments
      return std::unexpected(fmt::format("命令 {} 的参数必须是一个对象", command_));
    }
    auto found = args_.find(key);
    if (found == args_.end() || found->is_null()) return std::nullopt;
    auto value = FieldKind<T>::read(*found);
    if (!value) {
      return std::unexpected(fmt::format("命令 {} 的参数 {} 不对：{}", command_, key, value.error().message()));
    }
    return std::move(*value);
  }

 private:
  std::string_view command_;
  const Json& args_;
};

CommandReply null_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return OrderedJson(nullptr);
}

// A reply of the supervisor and the ComfyUI start, plain values all.
CommandReply reply_of(std::expected<Json, std::string> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return OrderedJson(*reply);
}

CommandReply settings_reply(std::expected<ComfyCfg, std::string> settings) {
  if (!settings) return std::unexpected(std::move(settings.error()));
  return encode_record<OrderedJson>(*settings, ComfyCfg::fields());
}

// start_node hands the agent the stored ComfyUI port; a data folder that fails stops the start.
std::expected<std::optional<std::uint16_t>, std::string> stored_comfy_port() {
  auto path = comfy_file_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto settings = read_comfy_cfg(*path);
  if (!settings) return std::nullopt;
  return settings->port;
}

AgentStart agent_start(App& app) {
  AgentStart start;
  start.log = [&app](const std::string& line) { app.emit("agent-log", Json(line)); };
  start.comfy_port = stored_comfy_port;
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
     [](App&, const Arguments&) -> CommandReply {
       HubAddr hub = hub_endpoint();
       return OrderedJson{{"base", hub.base}, {"ws", hub.ws}};
     }},
    {"start_node",
     [](App& app, const Arguments& args) -> CommandReply {
       auto minutes = args.optional<std::uint32_t>("idleMinutes");
       if (!minutes) return std::unexpected(std::move(minutes.error()));
       return reply_of(start_node(app.agent, agent_start(app), *minutes));
     }},
    {"stop_node", [](App& app, const Arguments&) { return reply_of(stop_node(app.agent)); }},
    {"node_running", [](App& app, const Arguments&) { return reply_of(node_running(app.agent)); }},
    {"save_token",
     [](App&, const Arguments& args) -> CommandReply {
       auto token = args.required<std::string>("token");
       if (!token) return std::unexpected(std::move(token.error()));
       return null_or(save_token(*token));
     }},
    {"load_token",
     [](App&, const Arguments&) -> CommandReply {
       auto token = load_token();
       if (!token) return OrderedJson(nullptr);
       return OrderedJson(std::move(*token));
     }},
    {"clear_token",
     [](App&, const Arguments&) -> CommandReply {
       clear_token();
       return OrderedJson(nullptr);
     }},
    {"comfy_load", [](App&, const Arguments&) { return settings_reply(comfy_load()); }},
    {"comfy_save",
     [](App&, const Arguments& args) -> CommandReply {
       auto url = args.required<std::string>("url");
       if (!url) return std::unexpected(std::move(url.error()));
       auto install_dir = args.required<std::string>("installDir");
       if (!install_dir) return std::unexpected(std::move(install_dir.error()));
       auto port = args.required<std::uint16_t>("port");
       if (!port) return std::unexpected(std::move(port.error()));
       return settings_reply(comfy_save(std::move(*url), std::move(*install_dir), *port));
     }},
    {"comfy_probe",
     [](App&, const Arguments& args) -> CommandReply {
       auto url = args.required<std::string>("url");
       if (!url) return std::unexpected(std::move(url.error()));
       auto probe = comfy_probe(*url);
       if (!probe) return std::unexpected(std::move(probe.error()));
       return OrderedJson(std::move(*probe));  // the page parses the probe's own JSON text
     }},
    {"comfy_start",
     [](App&, const Arguments& args) -> CommandReply {
       auto install_dir = args.required<std::string>("installDir");
       if (!install_dir) return std::unexpected(std::move(install_dir.error()));
       auto port = args.required<std::uint16_t>("port");
       if (!port) return std::unexpected(std::move(port.error()));
       return reply_of(comfy_start(*install_dir, *port));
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
