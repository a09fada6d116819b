#include <system_error>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/program_lookup.hpp"
#include "base/program_lookup_platform.hpp"
#include "base/text.hpp"

namespace ostrel {

std::vector<std::string> path_list_pieces(std::string_view value) {
  std::vector<std::string> pieces;
  while (true) {
    std::string piece;
    bool quoted = false;
    std::size_t i = 0;
    for (; i < value.size() && (quoted || value[i] != ';'); ++i) {
      if (value[i] == '"') {
        quoted = !quoted;
      } else {
        piece.push_back(value[i]);
      }
    }
    pieces.emplace_back(trim(piece));
    if (i == value.size()) return pieces;
    value.remove_prefix(i + 1);
  }
}

bool lookup::names_a_folder(std::string_view name) { return name.find_first_of("/\\:") != std::string_view::npos; }

// The name itself first; then, for a name without an extension, the name with each extension
// of PATHEXT.
std::vector<std::string> lookup::tool_file_names(std::string_view name) {
  std::vector<std::string> names{std::string(name)};
  if (path_from_utf8(name).has_extension()) return names;
  for (const auto& extension : path_list_pieces(env_text("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"))) {
    if (!extension.empty()) names.push_back(std::string(name) + extension);
  }
  return names;
}

// Windows runs a file by its extension, not by a permission bit: any regular file will do.
bool lookup::may_be_run(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace ostrel
