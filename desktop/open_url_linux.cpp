#include <gio/gio.h>

#include "desktop/open_url.hpp"
#include "desktop/own_environment.hpp"

namespace ostrel::desktop {

// GIO asks the desktop for the scheme's handler and starts it with the address as its argument;
// nothing is parsed by a shell on the way. The browser, like every program we start, gets the
// environment the program was given.
std::expected<void, std::string> open_in_default_browser(const std::string& url) {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : variables_for_this_program()) g_app_launch_context_unsetenv(context, name.c_str());
  GError* error = nullptr;
  bool opened = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  g_object_unref(context);
  if (opened) return {};
  std::string text = error != nullptr ? error->message : "未知错误";
  g_clear_error(&error);
  return std::unexpected(std::move(text));
}

}  // namespace ostrel::desktop
