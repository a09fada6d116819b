#include "runtime/work_dir.hpp"

#include <windows.h>

namespace ostrel {

// The bytes available to this user (quotas included), not the volume's whole free space. The
// call answers at once for local volumes; a folder on a share asks its server.
std::optional<double> read_free_disk_gb(const std::filesystem::path& folder) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return static_cast<double>(available.QuadPart) / 1e9;
}

}  // namespace ostrel
