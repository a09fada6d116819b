#pragma once
// The page API: the one contract between the shell and the program's pages.
//
// A script injected at document start into the program's own pages defines window.__OSTREL__:
//   invoke(cmd, args = {})  -> a Promise of the command's JSON reply, rejected with the
//                              command's error text as a plain string;
//   listen(event, handler)  -> the handler is called with { event, payload } for every event
//                              of that name the native side emits; returns a function that
//                              removes the handler again.
// invoke posts one JSON text {"cmd": name, "args": {...}} to the script message channel
// "ostrel" and the native side answers it with the reply's JSON text or an error text.
//
// Everything here is portable: the GTK side only moves texts between the web view and these
// functions.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace ostrel::desktop {

// The program's own pages live at ostrel://app/<page>.
inline constexpr std::string_view kPageScheme = "ostrel";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageApiGlobal = "__OSTREL__";
inline constexpr std::string_view kMessageChannel = "ostrel";

// A command's outcome: nothing when no command has that name, else its reply (objects keep the
// order their members were written in) or error text.
using HandlerReply = std::optional<std::expected<OrderedJson, std::string>>;
using CommandHandler = std::function<HandlerReply(std::string_view name, const Json& args)>;

// "ostrel://app/index.html" for "index.html".
std::string page_uri(std::string_view page);

// Whether the address is one of the program's own pages: scheme ostrel, host app exactly (no
// user, no port), any path. Everything else is another origin, which may neither be shown
// nor run a command.
bool is_own_page(std::string_view uri);

// The injected script (defines window.__OSTREL__ once, frozen).
std::string_view page_api_script();

// The body of the function the native side calls to hand events to a page; it takes the local
// `batch`, a JSON text of [event, payload] pairs (PageEventQueue::take), parsed in the page, so
// no payload is ever part of the script text. It returns once every handler has run.
std::string_view event_delivery_script();

// The shell's own answers, the texts the page shows as they come.
std::string command_not_found_text(std::string_view name);
inline constexpr std::string_view kRefusedText = "已拒绝：只有本程序自己的页面能运行命令";

// Answers one message of the channel from the page at page_uri: the reply as JSON text, or
// the error text the page's promise is rejected with. The handler runs only for the program's
// own pages and a well-formed message.
std::expected<std::string, std::string> answer_page_message(const CommandHandler& handler, std::string_view page_uri,
                                                            std::string_view message);

}  // namespace ostrel::desktop
