#pragma once
// The Linux reader of the hardware profile: the processor from /proc/cpuinfo and cpufreq,
// memory from /proc/meminfo, adapters from /sys/class/drm (and nvidia-smi when it is on
// PATH), disks from the block-device mounts, the OS from os-release, batteries from
// /sys/class/power_supply. It reads under a root folder, so tests point it at a fake tree;
// the parsers are plain text functions.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/hardware.hpp"

namespace ostrel {

// Processor facts of /proc/cpuinfo; nothing when it lists no processor.
std::optional<Cpu> parse_cpuinfo(std::string_view text);

// A "Key: <number> kB" line of /proc/meminfo, in kilobytes.
std::optional<std::uint64_t> meminfo_kb(std::string_view text, std::string_view key);

// PRETTY_NAME of os-release, else NAME and VERSION_ID; nothing when neither is there.
std::optional<std::string> parse_os_release(std::string_view text);

struct NvidiaGpu {
  std::string name;
  std::uint64_t memory_mb = 0;
  std::string driver;
  std::string bus_id;  // "0000:01:00.0", the form sysfs uses

  bool operator==(const NvidiaGpu&) const = default;
};

// nvidia-smi --query-gpu=name,memory.total,driver_version,pci.bus_id --format=csv,noheader,nounits
std::vector<NvidiaGpu> parse_nvidia_smi(std::string_view text);

struct MountEntry {
  std::string source;
  std::string mount_point;
  std::string fs_type;

  bool operator==(const MountEntry&) const = default;
};

// /proc/self/mounts, with its octal escapes (\040 for a blank) decoded.
std::vector<MountEntry> parse_mounts(std::string_view text);

// The device's name in the pci.ids database ("Navi 31 [Radeon RX 7900 XT/7900 XTX]"); ids are
// four hex digits, with or without "0x".
std::optional<std::string> pci_device_name(std::string_view pci_ids, std::string_view vendor, std::string_view device);

// "nvidia", "amd", "intel" or "unknown", by PCI vendor id.
std::string pci_vendor_name(std::string_view vendor_id);

// A DMI serial that firmware left at its factory text identifies nothing.
bool is_placeholder_serial(std::string_view serial);

struct DiskSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // what an unprivileged user may still write
};

using DiskSpaceReader = std::function<std::optional<DiskSpace>(const std::filesystem::path& mount_point)>;

struct LinuxSources {
  std::filesystem::path root = "/";
  const CommandRunner* runner = nullptr;  // for nvidia-smi
  DiskSpaceReader disk_space;
  std::string arch;  // the kernel's machine name, as uname gives it
};

// Fails only when the processor cannot be read; everything else falls back to absent fields
// or empty lists.
std::expected<HardwareProfile, ProbeError> linux_hardware_profile(const LinuxSources& sources);

}  // namespace ostrel
