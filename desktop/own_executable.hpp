#pragma once
// Where this program's own executable lives, as the system tells it.

#include <filesystem>
#include <optional>

namespace ostrel::desktop {

// The absolute path of the running program's executable, links resolved; nothing when the
// system can't tell.
std::optional<std::filesystem::path> own_executable();

}  // namespace ostrel::desktop
