/*
 * Splits PATH at each colon and keeps the absolute entries; a program's file name is its name
 * unchanged.
 */
#include "desktop/search_path.hpp"

#include <cstdlib>
#include <string_view>

namespace ostrel::desktop {

std::vector<std::filesystem::path> absolute_path_folders() {
  std::vector<std::filesystem::path> folders;
  const char* value = std::getenv("PATH");
  if (value == nullptr) return folders;
  std::string_view rest = value;
  while (true) {
    auto colon = rest.find(':');
    std::filesystem::path folder(rest.substr(0, colon));
    if (folder.is_absolute()) folders.push_back(std::move(folder));
    // Tested after the push, so the last entry, which no colon follows, is looked at too:
    // "/bin::x:/opt" gives /bin and /opt.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

std::filesystem::path executable_file_name(std::string_view name) { return std::filesystem::path(name); }

}  // namespace ostrel::desktop
