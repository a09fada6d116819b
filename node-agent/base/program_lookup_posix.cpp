/*
 * Supplies the POSIX answers for program lookup: splitting at colons, a slash as the mark of a
 * folder, and the name itself as sole candidate.
 */
#include <unistd.h>

#include <system_error>

#include "base/program_lookup.hpp"
#include "base/program_lookup_platform.hpp"

namespace ostrel {

std::vector<std::string> path_list_pieces(std::string_view value) {
  std::vector<std::string> pieces;
  while (true) {
    auto colon = value.find(':');
    // Empty pieces stay: "a::b" gives "a", "" and "b", and an empty value gives one empty piece.
    pieces.emplace_back(value.substr(0, colon));
    if (colon == std::string_view::npos) return pieces;
    value.remove_prefix(colon + 1);
  }
}

bool lookup::names_a_folder(std::string_view name) { return name.find('/') != std::string_view::npos; }

std::vector<std::string> lookup::tool_file_names(std::string_view name) { return {std::string(name)}; }

bool lookup::may_be_run(const std::filesystem::path& path) {
  std::error_code error;
  // The file type is tested too because folders usually pass X_OK.
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace ostrel
