#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel {

// The whole content of a file; nothing when it can't be opened or read (a folder included).
// Kernel pseudo-files under /proc and /sys report a size of 0, so it reads to the end rather
// than by size.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace ostrel
