#include "desktop/shell/page_api.hpp"

#include <exception>

#include <fmt/format.h>

namespace ostrel::desktop {
namespace {

// The page's own window object gets one frozen, non-writable global, so a script of the page
// can neither replace invoke nor lose it. A rejection is always a plain string: WebKit rejects
// with an Error whose message is the native side's text, and the pages show what they get.
constexpr std::string_view kPageApiScript = R"js((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__OSTREL__')) return;
  const channel = window.webkit.messageHandlers.ostrel;
  const handlers = new Map();
  const asText = (error) => (error instanceof Error ? error.message : String(error));

  const invoke = (cmd, args = {}) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === null ? {} : args });
    } catch (error) {
      return Promise.reject(asText(error));
    }
    return channel.postMessage(message).then(
      (reply) => JSON.parse(reply),
      (error) => { throw asText(error); });
  };

  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('listen: the handler must be a function');
    const name = String(event);
    if (!handlers.has(name)) handlers.set(name, new Set());
    const set = handlers.get(name);
    set.add(handler);
    return () => { set.delete(handler); };
  };

  // Called by the native side only, with every event that came since its last call, as
  // [event, payload] pairs in order. One failing handler does not keep the others from an event.
  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      const set = handlers.get(event);
      if (!set) continue;
      for (const handler of [...set]) {
        try { handler({ event, payload }); } catch (error) { console.error(error); }
      }
    }
  };

  Object.defineProperty(window, '__OSTREL__', {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    writable: false, enumerable: false, configurable: false,
  });
})();
)js";

constexpr std::string_view kEventDeliveryScript =
    "const api = window.__OSTREL__;\n"
    "if (api) api.__deliver(JSON.parse(batch));\n";

}  // namespace

std::string page_uri(std::string_view page) {
  return fmt::format("{}://{}/{}", kPageScheme, kPageHost, page);
}

bool is_own_page(std::string_view uri) {
  std::string origin = fmt::format("{}://{}", kPageScheme, kPageHost);
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  // What follows the host ends the authority; a ':' (port), '@' (the host was a user name) or
  // another character (a longer host) makes it another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string_view page_api_script() { return kPageApiScript; }

std::string_view event_delivery_script() { return kEventDeliveryScript; }

std::string command_not_found_text(std::string_view name) { return fmt::format("没有命令 {}", name); }

std::expected<std::string, std::string> answer_page_message(const CommandHandler& handler, std::string_view page_uri,
                                                            std::string_view message) {
  if (!is_own_page(page_uri)) return std::unexpected(std::string(kRefusedText));

  auto request = parse_json(message);
  if (!request || !request->is_object()) {
    return std::unexpected("命令请求格式不对：" + (request ? std::string("不是一个对象") : request.error().text));
  }
  auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string()) {
    return std::unexpected(std::string("命令请求格式不对：cmd 必须是文本"));
  }
  const std::string& name = cmd->get_ref<const std::string&>();
  Json args = Json::object();
  if (auto given = request->find("args"); given != request->end() && !given->is_null()) {
    if (!given->is_object()) return std::unexpected(fmt::format("命令 {} 的参数必须是一个对象", name));
    args = *given;
  }

  HandlerReply reply;
  try {
    reply = handler(name, args);
  } catch (const std::exception& e) {
    // Nothing may unwind into the web view's C callbacks; the page learns the command failed.
    return std::unexpected(fmt::format("命令 {} 失败：{}", name, e.what()));
  }
  if (!reply) return std::unexpected(command_not_found_text(name));
  if (!*reply) return std::unexpected(std::move(reply->error()));
  return to_compact(**reply);
}

}  // namespace ostrel::desktop
