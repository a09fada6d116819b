#pragma once
// What finding a program needs of the system, given by program_lookup_posix.cpp and
// program_lookup_windows.cpp.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::lookup {

// Whether the name has a folder in it, so it is taken as it is rather than looked for.
bool names_a_folder(std::string_view name);

// The file names a bare tool name may have in a folder, in the order they are tried.
std::vector<std::string> tool_file_names(std::string_view name);

// Whether the path is a regular file that the system would run.
bool may_be_run(const std::filesystem::path& path);

}  // namespace ostrel::lookup
