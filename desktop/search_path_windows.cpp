#include <string_view>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "desktop/search_path.hpp"

namespace ostrel::desktop {

// PATH is split at ";"; an entry may be quoted ("C:\Program Files\x"), which the command
// interpreter allows because such folders hold blanks and, rarely, a ";".
std::vector<std::filesystem::path> absolute_path_folders() {
  std::vector<std::filesystem::path> folders;
  auto value = env_text("PATH");
  if (!value) return folders;
  std::string_view rest = *value;
  while (!rest.empty()) {
    std::string entry;
    bool quoted = false;
    std::size_t i = 0;
    for (; i < rest.size() && (quoted || rest[i] != ';'); ++i) {
      if (rest[i] == '"') {
        quoted = !quoted;
      } else {
        entry.push_back(rest[i]);
      }
    }
    std::filesystem::path folder = path_from_utf8(trim(entry));
    // A drive-relative entry ("C:tools") depends on the drive's current folder: not absolute.
    if (folder.is_absolute()) folders.push_back(std::move(folder));
    rest.remove_prefix(std::min(i + 1, rest.size()));
  }
  return folders;
}

std::filesystem::path executable_file_name(std::string_view name) {
  return path_from_utf8(std::string(name) + ".exe");
}

}  // namespace ostrel::desktop
