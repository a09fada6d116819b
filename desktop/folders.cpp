#include "desktop/folders.hpp"

namespace ostrel::desktop {

std::expected<std::filesystem::path, std::string> session_file_path() {
  auto folder = app_folder(UserFolder::data);
  if (!folder) return folder;
  return *folder / "session.json";
}

std::expected<std::filesystem::path, std::string> comfy_file_path() {
  auto folder = app_folder(UserFolder::data);
  if (!folder) return folder;
  return *folder / "comfy.json";
}

}  // namespace ostrel::desktop
