#include <gio/gio.h>

#include "desktop/open_url.hpp"

namespace ostrel::desktop {

// GIO asks the desktop for the scheme's handler and starts it with the address as its argument;
// nothing is parsed by a shell on the way.
std::expected<void, std::string> open_in_default_browser(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return std::unexpected(std::move(text));
}

}  // namespace ostrel::desktop
