#pragma once
// Opening an address in the owner's default browser.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::desktop {

// Hands one address to whatever opens addresses for the user, without waiting for it; the
// system's error text when it can't. The address goes over as one argument, never through a
// command interpreter.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// The system's opener (the desktop's registered handler for the scheme).
std::expected<void, std::string> open_in_default_browser(const std::string& url);

// Why the address is not one the program opens, or nothing when it is: only absolute http and
// https addresses with a host, so a page can't make the program open a local file or start
// another handler.
std::optional<std::string> refusal_of_url(std::string_view url);

// The open_url command: null, or "无法打开浏览器：{reason or error}".
std::expected<void, std::string> open_url(std::string_view url, const UrlOpener& opener);

}  // namespace ostrel::desktop
