#include "desktop/shell/tray_linux.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "desktop/shell/log.hpp"

namespace ostrel::desktop {
namespace {

// The indicator looks the icon up by name in its theme path: the file is <name>.png there.
constexpr std::string_view kIconName = "ostrel-tray";
constexpr const char* kItemIdKey = "ostrel-tray-item";

}  // namespace

Tray::Tray(TrayActions actions, const std::optional<std::string>& icon_png, std::string_view identifier)
    : actions_(std::move(actions)) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const TrayItem& entry : kTrayItems) {
    std::string text(entry.text);
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    // The ids are literals of the item table, so the pointer outlives every item.
    g_object_set_data(G_OBJECT(item), kItemIdKey, const_cast<char*>(entry.id.data()));
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);

  std::string id(kTrayId);
  std::string title(kTrayTitle);
  std::optional<std::filesystem::path> icon_folder;
  if (icon_png) icon_folder = write_icon(*icon_png, identifier);
  std::string icon_name = icon_folder ? std::string(kIconName) : std::string();
  indicator_ = app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (icon_folder) {
    // Without a tray host the library falls back to a GtkStatusIcon, and looks for the theme
    // folder in GTK's icon search path with a loop that reads past the end of that list when the
    // folder is missing from it (AddressSanitizer stops the program there). With the folder in
    // the list first, the loop finds it and stops; the fallback finds the icon by name as well.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder->c_str());
    app_indicator_set_icon_theme_path(indicator_, icon_folder->c_str());
    app_indicator_set_icon_full(indicator_, icon_name.c_str(), title.c_str());
  }
  app_indicator_set_title(indicator_, title.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (temporary_folder_) {
    std::error_code ignored;
    std::filesystem::remove_all(*temporary_folder_, ignored);
  }
}

void Tray::on_activate(GtkMenuItem* item, gpointer self) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id) on_tray_menu_event(id, static_cast<Tray*>(self)->actions_);
}

std::optional<std::filesystem::path> Tray::write_icon(const std::string& png, std::string_view identifier) {
  std::optional<std::filesystem::path> folder;
  folder = private_runtime_folder(identifier);
  if (!folder) {
    std::string pattern = std::string(identifier) + "-XXXXXX";
    GError* error = nullptr;
    gchar* made = g_dir_make_tmp(pattern.c_str(), &error);  // mode 0700
    if (!made) {
      shell_log(fmt::format("托盘没有图标：没有放图标的文件夹（{}）", error->message));
      g_error_free(error);
      return std::nullopt;
    }
    folder = made;
    temporary_folder_ = folder;
    g_free(made);
  }
  std::filesystem::path file = *folder / (std::string(kIconName) + ".png");
  if (auto written = write_file_atomically(file, png, kPrivateFileMode); !written) {
    shell_log(fmt::format("托盘没有图标：无法写入 {}（{}）", debug_quoted(file.string()),
                          written.error().message()));
    return std::nullopt;
  }
  return folder;
}

}  // namespace ostrel::desktop
