#pragma once
// The folders of the PATH variable that a program of ours may be looked up in.

#include <filesystem>
#include <string_view>
#include <vector>

namespace ostrel::desktop {

// The absolute folders of PATH, in its order; none when it is unset. A relative entry (an empty
// one means the current folder) is left out: it names a folder under whatever working folder a
// process has, and the children we start work in folders that someone else may fill (ComfyUI's
// install folder), so a program planted there must never be the one we run.
std::vector<std::filesystem::path> absolute_path_folders();

// The file name of the program called name on this system ("ostrel-agent" here, with ".exe"
// where programs carry it).
std::filesystem::path executable_file_name(std::string_view name);

}  // namespace ostrel::desktop
