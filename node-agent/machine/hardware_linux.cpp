#include <sys/statvfs.h>
#include <sys/utsname.h>

#include "machine/hardware.hpp"
#include "machine/linux_profile.hpp"

namespace ostrel {
namespace {

std::optional<DiskSpace> statvfs_space(const std::filesystem::path& mount_point) {
  struct statvfs info {};
  if (::statvfs(mount_point.c_str(), &info) != 0) return std::nullopt;
  return DiskSpace{.total_bytes = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
                   .free_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

std::string kernel_machine() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

}  // namespace

std::expected<HardwareProfile, ProbeError> hardware_profile() {
  SystemCommandRunner runner;
  return linux_hardware_profile(
      {.root = "/", .runner = &runner, .disk_space = &statvfs_space, .arch = kernel_machine()});
}

}  // namespace ostrel
