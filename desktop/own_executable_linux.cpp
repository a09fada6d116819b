#include "desktop/own_executable.hpp"

#include <system_error>

namespace ostrel::desktop {

std::optional<std::filesystem::path> own_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace ostrel::desktop
