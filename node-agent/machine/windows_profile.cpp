/*
 * Builds a Windows hardware profile by running short PowerShell scripts through the given runner
 * and reading their output. A script's text passes through run_powershell_text, which adds the
 * encoding prefix, repairs the UTF-8 and trims; run_powershell then parses it as JSON. The
 * processor is read first and is the one part whose failure ends the whole read; the other readers
 * turn a missing or odd answer into an absent field, a zero or an empty list. Nothing is cached,
 * so each profile runs the scripts again.
 */
#include "machine/windows_profile.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/text.hpp"

namespace ostrel {
namespace {

// Plain substring search that respects case, so callers pass lowered text and lower-case needles.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles,
                             [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// A JSON number that is a whole number from 0 to the largest u64.
std::optional<std::uint64_t> as_u64(const Json& value) {
  // Tested first because values above the largest signed 64-bit number fit only the unsigned type;
  // read as signed they would look negative. Text such as "8" and fractions such as 8.0 match
  // neither test and give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> u64_member(const Json& value, const char* name) {
  const Json* found = member(value, name);
  return found ? as_u64(*found) : std::nullopt;
}

// A member of another type counts as missing, so a number under "Name" isn't turned into text.
std::optional<std::string> text_member(const Json& value, const char* name) {
  const Json* found = member(value, name);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::uint32_t low_32_bits(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// A machine with one adapter or one disk prints a single object instead of an array.
std::vector<Json> as_list(const std::optional<Json>& value) {
  // No answer becomes an empty list, so the callers' loops need no check of their own. The items
  // are copies and stay valid after the answer they came from is gone.
  if (!value) return {};
  if (value->is_array()) return value->get<std::vector<Json>>();
  return {*value};
}

std::expected<Cpu, ProbeError> read_cpu(const PowerShell& powershell) {
  std::optional<Json> cpu = run_powershell(powershell, windows_scripts::kCpu);
  std::optional<std::uint64_t> cores = cpu ? u64_member(*cpu, "NumberOfCores") : std::nullopt;
  // A count of 0 is treated like no answer. Past this line cpu is known to hold a value, since
  // cores can come only from it.
  if (!cores || *cores == 0) return std::unexpected(ProbeError::parse("windows cpu", "PowerShell 不可用或被策略限制"));

  Cpu out;
  out.model = std::string(trim(text_member(*cpu, "Name").value_or("unknown")));
  std::string lowered = ascii_lower(out.model);
  out.vendor = lowered.find("intel") != std::string::npos ? "intel"
               : lowered.find("amd") != std::string::npos ? "amd"
                                                          : "unknown";
  out.physical_cores = low_32_bits(*cores);
  auto logical = u64_member(*cpu, "NumberOfLogicalProcessors");
  // A logical count that is missing or 0 falls back to the physical one, so it is never reported
  // as 0 beside real cores.
  out.logical_cores = logical && *logical != 0 ? low_32_bits(*logical) : out.physical_cores;
  if (auto clock = u64_member(*cpu, "MaxClockSpeed")) {
    out.base_mhz = low_32_bits(*clock);
    out.max_mhz = low_32_bits(*clock);
  }
  return out;
}

Memory read_memory(const PowerShell& powershell) {
  Memory out;
  auto total = run_powershell(powershell, windows_scripts::kTotalMemory);
  auto total_bytes = total ? as_u64(*total) : std::nullopt;
  // Bytes to MB, rounded down: 17179869184 / 1048576 = 16384. An unknown total is 0, while an
  // unknown free amount below stays absent.
  out.total_mb = total_bytes ? *total_bytes / 1048576 : 0;
  auto free = run_powershell(powershell, windows_scripts::kFreeMemory);
  auto free_kb = free ? as_u64(*free) : std::nullopt;
  // This script answers in KiB, hence 1024: 8388608 / 1024 = 8192.
  if (free_kb && *free_kb > 0) out.available_mb = *free_kb / 1024;
  return out;
}

std::vector<Gpu> read_gpus(const PowerShell& powershell) {
  std::vector<Gpu> gpus;
  for (const Json& adapter : as_list(run_powershell(powershell, windows_scripts::kAdapters))) {
    Gpu gpu;
    gpu.model = text_member(adapter, "Name").value_or("unknown");
    std::uint64_t adapter_bytes = u64_member(adapter, "AdapterRAM").value_or(0);
    gpu.driver = text_member(adapter, "DriverVersion");
    // The registry gives the largest size any adapter recorded, so every adapter gets it.
    auto registry = run_powershell(powershell, windows_scripts::kVideoMemory);
    auto registry_bytes = registry ? as_u64(*registry) : std::nullopt;
    // A registry size above 0 wins over AdapterRAM; 0 or no answer leaves the adapter's own value,
    // which may be 0 itself.
    std::uint64_t video_bytes = registry_bytes && *registry_bytes > 0 ? *registry_bytes : adapter_bytes;
    gpu.vram_mb = video_bytes / 1048576;
    gpu.vendor = windows_gpu_vendor(gpu.model);
    // Taken before the push, so the first adapter gets 0 and the numbers have no gaps.
    gpu.index = static_cast<std::uint32_t>(gpus.size());
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<Disk> read_disks(const PowerShell& powershell) {
  std::vector<Disk> disks;
  for (const Json& drive : as_list(run_powershell(powershell, windows_scripts::kDisks))) {
    double size = static_cast<double>(u64_member(drive, "Size").value_or(0));
    double free = static_cast<double>(u64_member(drive, "FreeSpace").value_or(0));
    // Drops drives with no size or size 0, such as a reader without a medium, before a record is
    // made.
    if (!(size > 0)) continue;
    Disk disk;
    disk.mount = text_member(drive, "DeviceID");
    disk.kind = disk.mount == "C:" ? "sata_ssd" : "unknown";  // a naming rule, not a measurement
    disk.capacity_gb = size / 1e9;
    disk.free_gb = free / 1e9;
    disks.push_back(std::move(disk));
  }
  return disks;
}

Host read_host(const PowerShell& powershell) {
  Host host;
  host.os = "windows";
  host.arch = "x86_64";
  // The name is printed as plain text, not JSON, so it is read without parsing. Blank output was
  // already trimmed to empty and leaves the version absent.
  if (auto caption = run_powershell_text(powershell, windows_scripts::kOsName); caption && !caption->empty()) {
    host.os_version = *caption;
  }
  // Any whole number counts here, negative ones included.
  if (auto batteries = run_powershell(powershell, windows_scripts::kBatteries);
      batteries && batteries->is_number_integer()) {
    // Each sign is read in its own type, so a negative count gives false instead of wrapping to a
    // large positive number. A non-integer answer skips this, and is_laptop stays unknown.
    host.is_laptop = batteries->is_number_unsigned() ? batteries->get<std::uint64_t>() > 0
                                                     : batteries->get<std::int64_t>() > 0;
  }
  return host;
}

// Firmware that never set its UUID reports all zeros or all F: no better than none.
std::optional<std::string> read_machine_id(const PowerShell& powershell) {
  auto uuid = run_powershell_text(powershell, windows_scripts::kMachineId);
  // The empty text must leave here, because all_of is true for an empty range and would call it a
  // placeholder.
  if (!uuid || uuid->empty()) return std::nullopt;
  bool placeholder = std::ranges::all_of(*uuid, [](char c) { return c == '0' || c == '-'; }) ||
                     std::ranges::all_of(*uuid, [](char c) { return c == 'F' || c == 'f' || c == '-'; });
  if (placeholder) return std::nullopt;
  return uuid;
}

}  // namespace

std::string powershell_under(std::string_view system_folder) {
  std::string path(system_folder);
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
  return path + "WindowsPowerShell\\v1.0\\powershell.exe";
}

std::optional<std::string> run_powershell_text(const PowerShell& powershell, std::string_view script) {
  // The prefix must come first, since it sets the encoding for what the script prints after it.
  // Both travel as one argument behind -Command.
  std::string command = std::string(kPowerShellUtf8Output) + std::string(script);
  auto output = powershell.runner.run(powershell.program, {"-NoProfile", "-NonInteractive", "-Command", command},
                                      POWERSHELL_TIME_LIMIT);
  if (!output) return std::nullopt;
  // Repair comes before trimming, so the text handed on is valid UTF-8, also for the JSON parser.
  return std::string(trim(repair_utf8(*output)));
}

std::optional<Json> run_powershell(const PowerShell& powershell, std::string_view script) {
  auto text = run_powershell_text(powershell, script);
  // Empty output is no answer, not a parse error; the two look the same to callers, as does a
  // runner that gave nothing.
  if (!text || text->empty()) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string windows_gpu_vendor(std::string_view model) {
  std::string lowered = ascii_lower(model);
  // The order decides when a name fits several lists: "NVIDIA" or "RTX" is settled before the
  // other vendors are tried. The space in "rx " below keeps it from matching inside longer words
  // or "RX580".
  if (contains_any(lowered, {"nvidia", "geforce", "rtx", "quadro"})) return "nvidia";
  if (contains_any(lowered, {"amd", "radeon", "rx "})) return "amd";
  if (contains_any(lowered, {"intel"})) return "intel";
  return "unknown";
}

std::expected<HardwareProfile, ProbeError> windows_hardware_profile(const PowerShell& powershell) {
  auto cpu = read_cpu(powershell);
  // Returns before another script is started, so a blocked PowerShell costs one call and not one
  // time limit per script.
  if (!cpu) return std::unexpected(cpu.error());
  HardwareProfile profile;
  profile.hardware.cpu = std::move(*cpu);
  profile.hardware.memory = read_memory(powershell);
  profile.hardware.gpus = read_gpus(powershell);
  profile.hardware.disks = read_disks(powershell);
  profile.host = read_host(powershell);
  profile.serial = read_machine_id(powershell);
  return profile;
}

}  // namespace ostrel
