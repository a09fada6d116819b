#pragma once
// The tray on Linux: an application indicator (StatusNotifierItem, with the XEmbed tray as the
// library's fallback) with the two-item GTK menu. Without any tray host nothing shows, and
// nothing else changes.

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/shell/tray.hpp"

typedef struct _AppIndicator AppIndicator;

namespace ostrel::desktop {

class Tray {
 public:
  // The icon, when there is one, is written to a folder of the user's own (the indicator
  // takes an icon by file, not by pixels): $XDG_RUNTIME_DIR/<identifier>, else a private
  // temporary folder that goes again with the tray.
  Tray(TrayActions actions, const std::optional<std::string>& icon_png, std::string_view identifier);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  GtkMenu* menu() const { return GTK_MENU(menu_); }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self);
  std::optional<std::filesystem::path> write_icon(const std::string& png, std::string_view identifier);

  TrayActions actions_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::optional<std::filesystem::path> temporary_folder_;
};

}  // namespace ostrel::desktop
