#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel {

// The whole content of a small file such as a /proc or /sys entry; nothing when it can't be read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace ostrel
