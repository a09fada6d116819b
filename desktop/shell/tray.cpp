#include "desktop/shell/tray.hpp"

namespace ostrel::desktop {

void on_tray_menu_event(std::string_view id, const TrayActions& actions) {
  if (id == "show") {
    if (actions.show_window) actions.show_window();
  } else if (id == "quit") {
    // The agent goes first: once the program has ended nothing would stop it.
    if (actions.stop_agent) actions.stop_agent();
    if (actions.exit) actions.exit(0);
  }
}

}  // namespace ostrel::desktop
