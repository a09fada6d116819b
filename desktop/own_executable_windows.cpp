#include <windows.h>

#include "desktop/own_executable.hpp"

namespace ostrel::desktop {

std::optional<std::filesystem::path> own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);  // cut short: the whole path needs more room
  }
  std::error_code error;
  auto resolved = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error || !resolved.is_absolute()) return std::nullopt;
  return resolved;
}

}  // namespace ostrel::desktop
