#include "desktop/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/env.hpp"
#include "desktop/app.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

struct BaseFolder {
  const char* variable;               // XDG_DATA_HOME
  std::string_view fallback_in_home;  // .local/share
};

BaseFolder base_folder_of(UserFolder kind) {
  switch (kind) {
    case UserFolder::data: return {"XDG_DATA_HOME", ".local/share"};
    case UserFolder::config: return {"XDG_CONFIG_HOME", ".config"};
  }
  return {"XDG_DATA_HOME", ".local/share"};
}

std::optional<fs::path> absolute_from_env(const char* variable) {
  auto value = env_text(variable);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The base folder by the XDG rules: the variable when it holds an absolute path (a relative one
// is invalid there and ignored), else the fallback under HOME, which must be absolute too: a
// relative one would put the owner's token wherever the program was started from.
std::expected<fs::path, std::string> resolve_base(UserFolder kind) {
  auto base = base_folder_of(kind);
  if (auto path = absolute_from_env(base.variable)) return *path;
  if (auto home = absolute_from_env("HOME")) return *home / base.fallback_in_home;
  return std::unexpected(
      fmt::format("找不到用户的文件夹：{} 和 HOME 都不是绝对路径的文件夹", base.variable));
}

std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

std::expected<void, std::error_code> require_folder(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

// mkdir for every missing folder from the root down, each created owner-only. A folder that
// already exists is left as it is; a file where a folder should be is ENOTDIR.
std::expected<void, std::error_code> create_private_folders(const fs::path& path) {
  if (require_folder(path)) return {};
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), S_IRWXU) == 0) continue;
    if (errno != EEXIST) return std::unexpected(last_error());
    if (auto existing = require_folder(prefix); !existing) return existing;
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> find_app_folder(UserFolder kind) {
  auto base = resolve_base(kind);
  if (!base) return base;
  return *base / kIdentifier;
}

std::expected<fs::path, std::string> app_folder(UserFolder kind) {
  auto folder = find_app_folder(kind);
  if (!folder) return folder;
  if (auto made = create_private_folders(*folder); !made) return std::unexpected(made.error().message());
  return folder;
}

}  // namespace ostrel::desktop
