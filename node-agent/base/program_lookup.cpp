/*
 * Looks programs up along PATH by two separate routes that share path_list_pieces for splitting.
 * The absolute-folder route filters the pieces first and then tests a single file name per folder.
 * The tool route keeps relative pieces and tests several file names per folder. PATH is read anew
 * on each search, and the first match ends it.
 */
#include "base/program_lookup.hpp"

#include <system_error>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/program_lookup_platform.hpp"

namespace ostrel {

std::vector<std::filesystem::path> absolute_path_folders() {
  std::vector<std::filesystem::path> folders;
  auto value = env_text("PATH");
  if (!value) return folders;
  for (const auto& piece : path_list_pieces(*value)) {
    std::filesystem::path folder = path_from_utf8(piece);
    if (folder.is_absolute()) folders.push_back(std::move(folder));
  }
  return folders;
}

std::filesystem::path executable_file_name(std::string_view name) {
  return path_from_utf8(std::string(name) + std::string(executable_suffix()));
}

std::optional<std::filesystem::path> find_in_absolute_path_folders(std::string_view name, ProgramFile wanted) {
  const std::filesystem::path file_name = executable_file_name(name);
  for (const auto& folder : absolute_path_folders()) {
    std::filesystem::path candidate = folder / file_name;
    std::error_code error;
    // With the error_code overload a missing or unreadable candidate counts as false instead of
    // throwing, so the search moves on to the next folder.
    bool taken = wanted == ProgramFile::Regular ? std::filesystem::is_regular_file(candidate, error)
                                                : lookup::may_be_run(candidate);
    if (taken) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_tool(std::string_view name) {
  // Returned without a look at the disk, so the path may not exist.
  if (lookup::names_a_folder(name)) return path_from_utf8(name);
  const std::vector<std::string> file_names = lookup::tool_file_names(name);
  for (const auto& folder : path_list_pieces(env_text("PATH").value_or(""))) {
    // An empty piece would leave the bare file name as candidate, which resolves against the
    // current folder.
    if (folder.empty()) continue;
    for (const auto& file_name : file_names) {
      std::filesystem::path candidate = path_from_utf8(folder) / path_from_utf8(file_name);
      if (lookup::may_be_run(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel
