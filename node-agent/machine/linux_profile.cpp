#include "machine/linux_profile.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kNvidiaSmiLimit{10};

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  text = trim(text);
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

// Joins an absolute system path under the root, so /proc/cpuinfo becomes <root>/proc/cpuinfo.
fs::path under(const fs::path& root, std::string_view absolute) { return root / fs::path(absolute).relative_path(); }

std::string cpu_vendor(std::string_view vendor_id, std::string_view model) {
  if (vendor_id == "GenuineIntel") return "intel";
  if (vendor_id == "AuthenticAMD") return "amd";
  std::string lowered = ascii_lower(model);
  if (lowered.find("intel") != std::string::npos) return "intel";
  if (lowered.find("amd") != std::string::npos) return "amd";
  return "unknown";
}

std::optional<std::uint32_t> khz_file_as_mhz(const fs::path& path) {
  auto text = read_trimmed(path);
  auto khz = text ? parse_number<std::uint64_t>(*text) : std::nullopt;
  if (!khz || *khz == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*khz / 1000);
}

std::expected<Cpu, ProbeError> read_cpu(const fs::path& root) {
  auto text = read_file_text(under(root, "/proc/cpuinfo"));
  if (!text) return std::unexpected(ProbeError::parse("linux cpu", "/proc/cpuinfo 无法读取"));
  auto cpu = parse_cpuinfo(*text);
  if (!cpu) return std::unexpected(ProbeError::parse("linux cpu", "/proc/cpuinfo 里没有处理器"));
  fs::path cpufreq = under(root, "/sys/devices/system/cpu/cpu0/cpufreq");
  cpu->max_mhz = khz_file_as_mhz(cpufreq / "cpuinfo_max_freq");
  cpu->base_mhz = khz_file_as_mhz(cpufreq / "base_frequency");
  return *cpu;
}

Memory read_memory(const fs::path& root) {
  Memory memory;
  auto text = read_file_text(under(root, "/proc/meminfo"));
  if (!text) return memory;
  memory.total_mb = meminfo_kb(*text, "MemTotal").value_or(0) / 1024;
  if (auto available = meminfo_kb(*text, "MemAvailable"); available && *available > 0) {
    memory.available_mb = *available / 1024;
  }
  return memory;
}

std::vector<NvidiaGpu> query_nvidia_smi(const CommandRunner* runner) {
  if (!runner) return {};
  auto output = runner->run(
      "nvidia-smi", {"--query-gpu=name,memory.total,driver_version,pci.bus_id", "--format=csv,noheader,nounits"},
      kNvidiaSmiLimit);
  return output ? parse_nvidia_smi(*output) : std::vector<NvidiaGpu>{};
}

// card0, card1, ... in number order; the connectors (card0-DP-1) are not adapters.
std::vector<fs::path> drm_cards(const fs::path& root) {
  std::map<unsigned, fs::path> cards;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(under(root, "/sys/class/drm"), error)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("card")) continue;
    if (auto number = parse_number<unsigned>(std::string_view(name).substr(4))) cards.emplace(*number, entry.path());
  }
  std::vector<fs::path> out;
  for (auto& [number, path] : cards) out.push_back(path);
  return out;
}

std::vector<Gpu> read_gpus(const fs::path& root, const CommandRunner* runner) {
  std::vector<NvidiaGpu> nvidia = query_nvidia_smi(runner);
  std::set<std::string> nvidia_used;
  std::optional<std::string> pci_ids = read_file_text(under(root, "/usr/share/misc/pci.ids"));
  std::vector<Gpu> gpus;
  for (const fs::path& card : drm_cards(root)) {
    fs::path device = card / "device";
    std::error_code error;
    fs::path pci_device = fs::canonical(device, error);
    if (error) continue;  // a virtual card without a device behind it
    // Adapters are PCI devices. A card without a PCI vendor id is a firmware framebuffer
    // (simpledrm keeps card0 beside the real driver's card1), not an adapter to report.
    std::optional<std::string> vendor_id = read_trimmed(device / "vendor");
    if (!vendor_id) continue;
    std::string device_id = read_trimmed(device / "device").value_or("");
    std::string address = pci_device.filename().string();

    Gpu gpu;
    gpu.vendor = pci_vendor_name(*vendor_id);
    auto smi = std::ranges::find(nvidia, address, &NvidiaGpu::bus_id);
    if (smi != nvidia.end()) {
      gpu.model = smi->name;
      gpu.vram_mb = smi->memory_mb;
      gpu.driver = smi->driver;
      nvidia_used.insert(smi->bus_id);
    } else {
      gpu.model = pci_ids ? pci_device_name(*pci_ids, *vendor_id, device_id).value_or("unknown") : "unknown";
      auto vram = read_trimmed(device / "mem_info_vram_total");
      gpu.vram_mb = vram ? parse_number<std::uint64_t>(*vram).value_or(0) / 1048576 : 0;
      fs::path driver = fs::read_symlink(device / "driver", error);
      if (!error) gpu.driver = driver.filename().string();
    }
    gpu.index = static_cast<std::uint32_t>(gpus.size());
    gpus.push_back(std::move(gpu));
  }
  // Adapters that nvidia-smi knows but no DRM card shows (no modesetting driver loaded).
  for (const NvidiaGpu& smi : nvidia) {
    if (nvidia_used.contains(smi.bus_id)) continue;
    Gpu gpu;
    gpu.vendor = "nvidia";
    gpu.model = smi.name;
    gpu.vram_mb = smi.memory_mb;
    gpu.driver = smi.driver;
    gpu.index = static_cast<std::uint32_t>(gpus.size());
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

// "nvme_ssd", "hdd", "sata_ssd" or "unknown", from the block device's queue settings.
std::string disk_kind(const fs::path& root, const std::string& source) {
  std::string name = fs::path(source).filename().string();
  if (name.starts_with("nvme")) return "nvme_ssd";
  std::error_code error;
  fs::path block = fs::canonical(under(root, "/sys/class/block") / name, error);
  if (error) return "unknown";
  if (fs::exists(block / "partition", error)) block = block.parent_path();
  auto rotational = read_trimmed(block / "queue" / "rotational");
  if (rotational == "1") return "hdd";
  if (rotational == "0" && name.starts_with("sd")) return "sata_ssd";
  return "unknown";
}

std::vector<Disk> read_disks(const fs::path& root, const DiskSpaceReader& disk_space) {
  auto text = read_file_text(under(root, "/proc/self/mounts"));
  if (!text) text = read_file_text(under(root, "/proc/mounts"));
  if (!text || !disk_space) return {};
  std::vector<Disk> disks;
  std::set<std::string> seen;  // a device mounted twice (bind mounts) is one disk
  for (const MountEntry& mount : parse_mounts(*text)) {
    bool real = mount.source.starts_with("/dev/") && mount.fs_type != "squashfs" && mount.fs_type != "iso9660";
    if (!real || !seen.insert(mount.source).second) continue;
    auto space = disk_space(mount.mount_point);
    if (!space || space->total_bytes == 0) continue;
    Disk disk;
    disk.kind = disk_kind(root, mount.source);
    disk.capacity_gb = static_cast<double>(space->total_bytes) / 1e9;
    disk.free_gb = static_cast<double>(space->free_bytes) / 1e9;
    disk.mount = mount.mount_point;
    disks.push_back(std::move(disk));
  }
  return disks;
}

// A system battery makes a laptop; batteries of scope "Device" power a mouse or a headset.
std::optional<bool> read_is_laptop(const fs::path& root) {
  std::error_code error;
  fs::directory_iterator supplies(under(root, "/sys/class/power_supply"), error);
  if (error) return std::nullopt;
  for (const auto& supply : supplies) {
    if (read_trimmed(supply.path() / "type") != "Battery") continue;
    if (read_trimmed(supply.path() / "scope") == "Device") continue;
    return true;
  }
  return false;
}

Host read_host(const LinuxSources& sources) {
  Host host;
  host.os = "linux";
  host.arch = sources.arch;
  auto release = read_file_text(under(sources.root, "/etc/os-release"));
  if (!release) release = read_file_text(under(sources.root, "/usr/lib/os-release"));
  if (release) host.os_version = parse_os_release(*release);
  host.is_laptop = read_is_laptop(sources.root);
  return host;
}

// The DMI serial when it is readable (root only, on most systems) and real; else the
// machine id that systemd or dbus writes at installation.
std::optional<std::string> read_serial(const fs::path& root) {
  auto serial = read_trimmed(under(root, "/sys/class/dmi/id/product_serial"));
  if (serial && !is_placeholder_serial(*serial)) return serial;
  auto machine_id = read_trimmed(under(root, "/etc/machine-id"));
  if (machine_id && !machine_id->empty()) return machine_id;
  return std::nullopt;
}

std::string unquote_os_release(std::string_view value) {
  value = trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    char quote = value.front();
    value = value.substr(1, value.size() - 2);
    if (quote == '\'') return std::string(value);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

std::optional<Cpu> parse_cpuinfo(std::string_view text) {
  std::uint32_t logical = 0;
  std::set<std::pair<std::string, std::string>> cores;  // (physical id, core id)
  bool every_core_known = true;
  std::optional<std::string> model_name, hardware, board, vendor_id;
  std::optional<std::string> physical_id, core_id;
  auto close_processor = [&] {
    if (physical_id && core_id) {
      cores.emplace(*physical_id, *core_id);
    } else {
      every_core_known = false;
    }
    physical_id.reset();
    core_id.reset();
  };
  bool in_processor = false;
  for (std::string_view line : split_lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    if (key == "processor") {
      if (in_processor) close_processor();
      in_processor = true;
      ++logical;
    } else if (key == "model name" && !model_name) {
      model_name = value;
    } else if (key == "vendor_id" && !vendor_id) {
      vendor_id = value;
    } else if (key == "physical id") {
      physical_id = value;
    } else if (key == "core id") {
      core_id = value;
    } else if (key == "Hardware") {
      hardware = value;
    } else if (key == "Model") {
      board = value;
    }
  }
  if (in_processor) close_processor();
  if (logical == 0) return std::nullopt;

  Cpu cpu;
  cpu.model = model_name ? *model_name : hardware ? *hardware : board ? *board : "unknown";
  cpu.vendor = cpu_vendor(vendor_id.value_or(""), cpu.model);
  cpu.logical_cores = logical;
  cpu.physical_cores = every_core_known ? static_cast<std::uint32_t>(cores.size()) : logical;
  return cpu;
}

std::optional<std::uint64_t> meminfo_kb(std::string_view text, std::string_view key) {
  for (std::string_view line : split_lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != key) continue;
    std::string_view value = trim(line.substr(colon + 1));
    if (value.ends_with("kB")) value = trim(value.substr(0, value.size() - 2));
    return parse_number<std::uint64_t>(value);
  }
  return std::nullopt;
}

std::optional<std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string, std::less<>> fields;
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    auto equals = line.find('=');
    if (line.starts_with('#') || equals == std::string_view::npos) continue;
    fields.emplace(std::string(line.substr(0, equals)), unquote_os_release(line.substr(equals + 1)));
  }
  if (auto pretty = fields.find("PRETTY_NAME"); pretty != fields.end() && !pretty->second.empty()) {
    return pretty->second;
  }
  auto name = fields.find("NAME");
  if (name == fields.end() || name->second.empty()) return std::nullopt;
  auto version = fields.find("VERSION_ID");
  if (version == fields.end() || version->second.empty()) return name->second;
  return name->second + " " + version->second;
}

std::vector<NvidiaGpu> parse_nvidia_smi(std::string_view text) {
  std::vector<NvidiaGpu> gpus;
  for (std::string_view line : split_lines(text)) {
    auto fields = split(line, ',');
    if (fields.size() != 4) continue;
    NvidiaGpu gpu;
    gpu.name = std::string(trim(fields[0]));
    gpu.memory_mb = parse_number<std::uint64_t>(fields[1]).value_or(0);
    gpu.driver = std::string(trim(fields[2]));
    // nvidia-smi writes an eight-digit PCI domain and upper-case hex; sysfs four and lower.
    std::string bus = ascii_lower(trim(fields[3]));
    if (bus.size() == 16 && bus.starts_with("0000")) bus.erase(0, 4);
    gpu.bus_id = bus;
    if (!gpu.name.empty()) gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
  auto unescape = [](std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size()) {
        auto code = parse_number<unsigned>(field.substr(i + 1, 3), 8);
        if (code && *code < 256) {
          out += static_cast<char>(*code);
          i += 3;
          continue;
        }
      }
      out += field[i];
    }
    return out;
  };
  std::vector<MountEntry> mounts;
  for (std::string_view line : split_lines(text)) {
    auto fields = split(trim(line), ' ');
    if (fields.size() < 3) continue;
    mounts.push_back({unescape(fields[0]), unescape(fields[1]), std::string(fields[2])});
  }
  return mounts;
}

std::optional<std::string> pci_device_name(std::string_view pci_ids, std::string_view vendor, std::string_view device) {
  auto hex4 = [](std::string_view id) {
    id = trim(id);
    if (id.starts_with("0x") || id.starts_with("0X")) id.remove_prefix(2);
    return ascii_lower(id);
  };
  std::string vendor_id = hex4(vendor);
  std::string device_id = hex4(device);
  if (vendor_id.size() != 4 || device_id.size() != 4) return std::nullopt;
  bool in_vendor = false;
  for (std::string_view line : split_lines(pci_ids)) {
    if (line.empty() || line.starts_with('#')) continue;
    if (line[0] != '\t') {
      if (in_vendor) return std::nullopt;  // the vendor's devices are over
      in_vendor = line.starts_with(vendor_id + "  ");
    } else if (in_vendor && line.size() > 1 && line[1] != '\t' && line.substr(1).starts_with(device_id + "  ")) {
      return std::string(trim(line.substr(1 + device_id.size())));
    }
  }
  return std::nullopt;
}

std::string pci_vendor_name(std::string_view vendor_id) {
  auto id = parse_number<unsigned>(vendor_id, 16);
  if (id == 0x10de) return "nvidia";
  if (id == 0x1002 || id == 0x1022) return "amd";
  if (id == 0x8086) return "intel";
  return "unknown";
}

bool is_placeholder_serial(std::string_view serial) {
  static const std::set<std::string, std::less<>> placeholders = {
      "", "0", "none", "n/a", "na", "default string", "not specified", "not applicable",
      "to be filled by o.e.m.", "system serial number", "0123456789", "123456789",
  };
  return placeholders.contains(ascii_lower(trim(serial)));
}

std::expected<HardwareProfile, ProbeError> linux_hardware_profile(const LinuxSources& sources) {
  auto cpu = read_cpu(sources.root);
  if (!cpu) return std::unexpected(cpu.error());
  HardwareProfile profile;
  profile.hardware.cpu = std::move(*cpu);
  profile.hardware.memory = read_memory(sources.root);
  profile.hardware.gpus = read_gpus(sources.root, sources.runner);
  profile.hardware.disks = read_disks(sources.root, sources.disk_space);
  profile.host = read_host(sources);
  profile.serial = read_serial(sources.root);
  return profile;
}

}  // namespace ostrel
