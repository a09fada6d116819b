#pragma once
// The shell's GTK objects, for programs that drive the real widgets from inside (the shell's
// test program). Valid on the main thread while the event loop runs, once the window exists.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/shell/shell.hpp"

namespace ostrel::desktop {

struct ShellWidgets {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkMenu* tray_menu = nullptr;
};

// The widgets of the shell whose event loop runs in this process; all null outside of it.
ShellWidgets shell_widgets();

}  // namespace ostrel::desktop
