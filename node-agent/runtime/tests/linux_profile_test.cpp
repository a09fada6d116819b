/*
 * Checks how a Linux machine is described from its system files. The first tests feed text
 * straight to the single parsers. The later ones build a small root folder in a temporary
 * directory, hand it to linux_hardware_profile through LinuxSources, and compare the combined
 * record. Disk sizes and the nvidia-smi output are supplied by the test, so results don't depend
 * on the machine it runs on. Tests that need another machine change the tree after SetUp and read
 * the profile again.
 */
#include "runtime/linux_profile.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Two sockets of two cores with two threads each.
constexpr const char* kServerCpuinfo = R"(processor	: 0
vendor_id	: GenuineIntel
model name	: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz  
physical id	: 0
core id		: 0

processor	: 1
vendor_id	: GenuineIntel
model name	: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz
physical id	: 0
core id		: 0

processor	: 2
physical id	: 0
core id		: 1

processor	: 3
physical id	: 0
core id		: 1

processor	: 4
physical id	: 1
core id		: 0

processor	: 5
physical id	: 1
core id		: 0

processor	: 6
physical id	: 1
core id		: 1

processor	: 7
physical id	: 1
core id		: 1
)";

// Has no model name, vendor_id or core id lines, so each of these values needs its fallback.
constexpr const char* kArmCpuinfo = R"(processor	: 0
BogoMIPS	: 108.00
CPU implementer	: 0x41

processor	: 1
BogoMIPS	: 108.00

Hardware	: BCM2835
Model		: Raspberry Pi 4 Model B Rev 1.4
)";

TEST(LinuxParsers, Cpuinfo) {
  auto server = parse_cpuinfo(kServerCpuinfo);
  ASSERT_TRUE(server);
  // The first processor's line ends in two blanks, which the parser trims.
  EXPECT_EQ(server->model, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
  EXPECT_EQ(server->vendor, "intel");
  EXPECT_EQ(server->logical_cores, 8u);
  // Cores are told apart by physical id and core id together: (0,0), (0,1), (1,0) and (1,1) make
  // four. Core id alone would give two, since both sockets number their cores from 0.
  EXPECT_EQ(server->physical_cores, 4u);

  auto arm = parse_cpuinfo(kArmCpuinfo);
  ASSERT_TRUE(arm);
  // Without a model name the Hardware line is taken, not the Model line that follows it.
  EXPECT_EQ(arm->model, "BCM2835");
  EXPECT_EQ(arm->vendor, "unknown");
  EXPECT_EQ(arm->logical_cores, 2u);
  EXPECT_EQ(arm->physical_cores, 2u);  // no core ids: every processor counts as a core

  auto amd = parse_cpuinfo("processor : 0\nvendor_id : AuthenticAMD\nmodel name : AMD EPYC 7763\n");
  ASSERT_TRUE(amd);
  EXPECT_EQ(amd->vendor, "amd");

  // Text without a single processor entry is refused, even when it holds a model name.
  EXPECT_FALSE(parse_cpuinfo(""));
  EXPECT_FALSE(parse_cpuinfo("model name : x\n"));
}

// Values come back in the unit of the file. A line without "kB" is read too, as HugePages_Total
// shows.
TEST(LinuxParsers, Meminfo) {
  constexpr const char* text = "MemTotal:       16318480 kB\nMemFree:         1024 kB\nMemAvailable:    8159240 kB\n"
                               "HugePages_Total:       0\n";
  EXPECT_EQ(meminfo_kb(text, "MemTotal"), 16318480u);
  EXPECT_EQ(meminfo_kb(text, "MemAvailable"), 8159240u);
  EXPECT_EQ(meminfo_kb(text, "HugePages_Total"), 0u);
  // The key has to match whole: "Mem" begins three of the lines and still finds nothing.
  EXPECT_EQ(meminfo_kb(text, "Mem"), std::nullopt);
  // A value that is no number gives nothing rather than 0, which would read as a real amount.
  EXPECT_EQ(meminfo_kb("MemTotal: lots kB\n", "MemTotal"), std::nullopt);
}

TEST(LinuxParsers, OsRelease) {
  // PRETTY_NAME wins; if it is absent or empty, NAME is used, followed by VERSION_ID when there is
  // one. Single and double quotes around a value are dropped and \" inside it is unescaped. ID
  // alone is not enough for a name.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"NAME='Arch Linux'\n", "Arch Linux"},
      {"# comment\nPRETTY_NAME=\"A \\\"quoted\\\" name\"\n", "A \"quoted\" name"},
      {"PRETTY_NAME=\"\"\nNAME=Alpine\nVERSION_ID=\"3.19\"\n", "Alpine 3.19"},
      {"ID=debian\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_os_release(text), expected) << text;
}

TEST(LinuxParsers, NvidiaSmi) {
  // The tool prints an eight-digit PCI domain and upper-case hex, while sysfs folders use four
  // digits and lower case. "00000000:C1:00.0" therefore becomes "0000:c1:00.0", the form that can
  // be matched to a card. The message line without four fields is dropped.
  auto gpus = parse_nvidia_smi(
      "NVIDIA GeForce RTX 4090, 24564, 550.54.14, 00000000:01:00.0\n"
      "NVIDIA A100-SXM4-80GB, 81920, 535.104.05, 00000000:C1:00.0\n"
      "No devices were found\n");
  EXPECT_EQ(gpus, (std::vector<NvidiaGpu>{{"NVIDIA GeForce RTX 4090", 24564, "550.54.14", "0000:01:00.0"},
                                          {"NVIDIA A100-SXM4-80GB", 81920, "535.104.05", "0000:c1:00.0"}}));
}

TEST(LinuxParsers, MountsDecodeTheirEscapes) {
  // The mount list writes a blank in a path as the octal escape \040 (decimal 32). Without
  // decoding, the path would not match the real folder. A line with too few fields is skipped.
  auto mounts = parse_mounts(
      "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
      "bad line\n");
  EXPECT_EQ(mounts, (std::vector<MountEntry>{{"/dev/nvme0n1p2", "/", "ext4"},
                                             {"proc", "/proc", "proc"},
                                             {"/dev/sdb1", "/media/My Disk", "vfat"}}));
}

TEST(LinuxParsers, PciNamesAndVendors) {
  // Indentation carries the meaning: a vendor starts at the margin, its devices follow after one
  // tab, and subsystems after two.
  constexpr const char* ids = "# pci.ids\n"
                              "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                              "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
                              "\t\t1002 0e3b  Subsystem\n"
                              "10de  NVIDIA Corporation\n"
                              "\t2684  AD102 [GeForce RTX 4090]\n";
  // Ids work with or without "0x": sysfs writes the prefix, the list does not.
  EXPECT_EQ(pci_device_name(ids, "0x1002", "0x744c"), "Navi 31 [Radeon RX 7900 XT/7900 XTX]");
  EXPECT_EQ(pci_device_name(ids, "10de", "2684"), "AD102 [GeForce RTX 4090]");
  // Device 2684 exists in the list, but under the other vendor. The search must stay inside the
  // block of the vendor asked for.
  EXPECT_EQ(pci_device_name(ids, "0x1002", "0x2684"), std::nullopt);
  EXPECT_EQ(pci_device_name(ids, "0x1002", "0x0e3b"), std::nullopt);  // a subsystem line is no device

  // An id that is unknown or no number at all gives "unknown" instead of an error.
  const std::pair<const char*, const char*> vendors[] = {
      {"0x10de", "nvidia"}, {"0x1002", "amd"}, {"0x8086", "intel"}, {"0x1af4", "unknown"}, {"junk", "unknown"}};
  for (auto [id, vendor] : vendors) EXPECT_EQ(pci_vendor_name(id), vendor) << id;
}

TEST(LinuxParsers, PlaceholderSerials) {
  // Board makers leave such texts in the serial field, and many machines share them, so they can't
  // identify one. The blanks around "0" show that the text is trimmed before it is compared.
  for (const char* junk : {"To Be Filled By O.E.M.", "Default string", "  0 ", "System Serial Number", ""}) {
    EXPECT_TRUE(is_placeholder_serial(junk)) << junk;
  }
  EXPECT_FALSE(is_placeholder_serial("PF3ABCDE"));
}

// A root folder laid out like a laptop with one NVIDIA and one AMD adapter.
class FakeLinuxTree : public ::testing::Test {
 protected:
  // relative_path() drops the leading "/". Joining an absolute path with "/" would replace root_
  // altogether, and the test would write to the real /proc or /etc.
  void write(const std::string& path, const std::string& text) {
    fs::path full = root_ / fs::path(path).relative_path();
    fs::create_directories(full.parent_path());
    std::ofstream(full) << text;
  }
  // The target goes into the link as given, so callers pass it through at(); a bare "/sys/..."
  // would point out of the temporary tree.
  void link(const std::string& path, const fs::path& target) {
    fs::path full = root_ / fs::path(path).relative_path();
    fs::create_directories(full.parent_path());
    fs::create_directory_symlink(target, full);
  }
  fs::path at(const std::string& path) const { return root_ / fs::path(path).relative_path(); }

  void SetUp() override {
    write("/proc/cpuinfo", kServerCpuinfo);
    // The cpufreq files count in kHz: 3900000 stands for 3900 MHz.
    write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3900000\n");
    write("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", "2100000\n");
    write("/proc/meminfo", "MemTotal:       16318480 kB\nMemAvailable:    8159240 kB\n");
    write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    write("/sys/class/power_supply/AC/type", "Mains\n");
    write("/sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
    // Scope "Device" marks the battery of an attached device such as a mouse, which says nothing
    // about the computer. BAT0 below has no scope file and is the machine's own.
    write("/sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
    write("/sys/class/power_supply/BAT0/type", "Battery\n");

    write("/sys/devices/pci0000:00/0000:01:00.0/vendor", "0x10de\n");
    write("/sys/devices/pci0000:00/0000:01:00.0/device", "0x2684\n");
    write("/sys/devices/pci0000:00/0000:03:00.0/vendor", "0x1002\n");
    write("/sys/devices/pci0000:00/0000:03:00.0/device", "0x744c\n");
    // This file counts bytes: 25753026560 / 1048576 gives the 24560 MB expected for this card.
    write("/sys/devices/pci0000:00/0000:03:00.0/mem_info_vram_total", "25753026560\n");
    // The file only brings the folder into being. The driver's name is the last part of the path
    // that the link below points to.
    write("/sys/bus/pci/drivers/amdgpu/.keep", "");
    link("/sys/devices/pci0000:00/0000:03:00.0/driver", at("/sys/bus/pci/drivers/amdgpu"));
    // The firmware's framebuffer still holds card0 beside the adapters' own cards.
    write("/sys/devices/platform/simple-framebuffer.0/uevent", "DRIVER=simple-framebuffer\n");
    // This device has no vendor or device id, so it must not show up as a graphics card.
    link("/sys/class/drm/card0/device", at("/sys/devices/platform/simple-framebuffer.0"));
    link("/sys/class/drm/card1/device", at("/sys/devices/pci0000:00/0000:01:00.0"));
    link("/sys/class/drm/card2/device", at("/sys/devices/pci0000:00/0000:03:00.0"));
    // Connectors and the version file sit in the same folder as the cards and begin with "card" or
    // stand beside them; neither may be counted as an adapter.
    write("/sys/class/drm/card1-DP-1/status", "connected\n");
    write("/sys/class/drm/version", "drm 1.1.0\n");
    // Lists only the AMD device, so the other card's name can come from nvidia-smi alone.
    write("/usr/share/misc/pci.ids", "1002  AMD\n\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n");

    write("/proc/self/mounts",
          "/dev/nvme0n1p2 / ext4 rw 0 0\n"
          "/dev/sda1 /data ext4 rw 0 0\n"
          "/dev/sdb1 /backup\\040disk ext4 rw 0 0\n"
          "/dev/nvme0n1p2 /home ext4 rw 0 0\n"
          "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
          "tmpfs /run tmpfs rw 0 0\n"
          "/dev/sdc1 /empty ext4 rw 0 0\n");
    // The queue folder belongs to the whole disk, not to the partition that is mounted. The link
    // leads to sda/sda1, whose partition file marks it as a part, and the rotational flag is found
    // one level up. The nvme device has no entry here, so its kind has to follow from its name.
    write("/sys/devices/block/sda/queue/rotational", "1\n");
    write("/sys/devices/block/sda/sda1/partition", "1\n");
    link("/sys/class/block/sda1", at("/sys/devices/block/sda/sda1"));
    write("/sys/devices/block/sdb/queue/rotational", "0\n");
    write("/sys/devices/block/sdb/sdb1/partition", "1\n");
    link("/sys/class/block/sdb1", at("/sys/devices/block/sdb/sdb1"));
  }

  // A null runner stands for a machine without nvidia-smi. The disk_space function gets the mount
  // point as the mount list names it, without root_ in front, and answers for mounts that don't
  // exist on the test machine.
  LinuxSources sources(const CommandRunner* runner) const {
    return {.root = root_,
            .runner = runner,
            .disk_space = [](const fs::path& mount) -> std::optional<DiskSpace> {
              if (mount == "/empty") return DiskSpace{0, 0};
              if (mount == "/data") return DiskSpace{4000000000000, 1000000000000};
              return DiskSpace{512110190592, 100000000000};
            },
            .arch = "x86_64"};
  }

  testing::TempDir temp_;
  // Is initialised from temp_, so temp_ has to be declared first.
  fs::path root_ = temp_.path();
};

// Answers like nvidia-smi and also checks the call. The column order asked for is the order
// parse_nvidia_smi reads, so a change to one needs a change to the other.
class CannedNvidiaSmi final : public CommandRunner {
 public:
  std::optional<std::string> run(const std::string& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit) const override {
    EXPECT_EQ(program, "nvidia-smi");
    EXPECT_EQ(arguments, (std::vector<std::string>{"--query-gpu=name,memory.total,driver_version,pci.bus_id",
                                                   "--format=csv,noheader,nounits"}));
    EXPECT_GT(limit.count(), 0);
    return "NVIDIA GeForce RTX 4090, 24564, 550.54.14, 00000000:01:00.0\n";
  }
};

TEST_F(FakeLinuxTree, ReadsEveryRecord) {
  CannedNvidiaSmi smi;
  auto profile = linux_hardware_profile(sources(&smi));
  ASSERT_TRUE(profile) << profile.error().debug();

  const Cpu& cpu = profile->hardware.cpu;
  EXPECT_EQ(cpu.model, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
  EXPECT_EQ(cpu.max_mhz, 3900u);
  EXPECT_EQ(cpu.base_mhz, 2100u);
  // Kilobytes are divided by 1024: 16318480 / 1024 is a little over 15936.
  EXPECT_EQ(profile->hardware.memory.total_mb, 15936u);
  EXPECT_EQ(profile->hardware.memory.available_mb, 7968u);

  ASSERT_EQ(profile->hardware.gpus.size(), 2u);
  // Model, memory and driver come from the nvidia-smi row whose bus address equals the card's
  // sysfs folder. The index counts accepted adapters from 0, so card1 becomes 0 and card2 becomes
  // 1.
  EXPECT_EQ(profile->hardware.gpus[0], (Gpu{.index = 0, .vendor = "nvidia", .model = "NVIDIA GeForce RTX 4090",
                                            .vram_mb = 24564, .driver = "550.54.14", .compute_capability = {},
                                            .backends = {}, .pcie = {}, .power_limit_w = {}}));
  EXPECT_EQ(profile->hardware.gpus[1], (Gpu{.index = 1, .vendor = "amd",
                                            .model = "Navi 31 [Radeon RX 7900 XT/7900 XTX]", .vram_mb = 24560,
                                            .driver = "amdgpu", .compute_capability = {}, .backends = {},
                                            .pcie = {}, .power_limit_w = {}}));

  // The root and /home share one device; squashfs, tmpfs and an empty device are left out.
  ASSERT_EQ(profile->hardware.disks.size(), 3u);
  EXPECT_EQ(profile->hardware.disks[0].mount, "/");
  EXPECT_EQ(profile->hardware.disks[0].kind, "nvme_ssd");
  // Disk sizes use decimal gigabytes, bytes divided by 10^9, unlike the memory figures above.
  EXPECT_DOUBLE_EQ(profile->hardware.disks[0].capacity_gb, 512.110190592);
  EXPECT_DOUBLE_EQ(profile->hardware.disks[0].free_gb, 100.0);
  EXPECT_EQ(profile->hardware.disks[1].mount, "/data");
  EXPECT_EQ(profile->hardware.disks[1].kind, "hdd");
  EXPECT_EQ(profile->hardware.disks[2].mount, "/backup disk");
  EXPECT_EQ(profile->hardware.disks[2].kind, "sata_ssd");

  EXPECT_EQ(profile->host, (Host{.os = "linux", .os_version = "Debian GNU/Linux 12 (bookworm)", .arch = "x86_64",
                                 .timezone = {}, .is_laptop = true, .on_battery = {}}));
  // The tree has no DMI serial at this point, so the machine id takes its place.
  EXPECT_EQ(profile->serial, "0123456789abcdef0123456789abcdef");
}

// The tree is read anew on each call, which lets one test walk through the order: a placeholder is
// passed over for the machine id, a real DMI serial wins over it, and with both files gone there
// is no serial.
TEST_F(FakeLinuxTree, SerialPrefersARealDmiSerial) {
  write("/sys/class/dmi/id/product_serial", "To Be Filled By O.E.M.\n");
  EXPECT_EQ(linux_hardware_profile(sources(nullptr))->serial, "0123456789abcdef0123456789abcdef");
  write("/sys/class/dmi/id/product_serial", "PF3ABCDE\n");
  EXPECT_EQ(linux_hardware_profile(sources(nullptr))->serial, "PF3ABCDE");
  fs::remove(at("/sys/class/dmi/id/product_serial"));
  fs::remove(at("/etc/machine-id"));
  EXPECT_EQ(linux_hardware_profile(sources(nullptr))->serial, std::nullopt);
}

TEST_F(FakeLinuxTree, WithoutNvidiaSmiTheCardStillCounts) {
  auto profile = linux_hardware_profile(sources(nullptr));
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->hardware.gpus.size(), 2u);
  EXPECT_EQ(profile->hardware.gpus[0].vendor, "nvidia");
  EXPECT_EQ(profile->hardware.gpus[0].model, "unknown");  // not in this pci.ids
  // The AMD driver's mem_info_vram_total file is not there for this card, so without nvidia-smi
  // its memory stays at 0.
  EXPECT_EQ(profile->hardware.gpus[0].vram_mb, 0u);
}

// Only /proc/cpuinfo is left of the sources removed or kept here that the profile can't do
// without. The others cost their own fields and don't fail the whole record.
TEST_F(FakeLinuxTree, MissingPiecesFallBack) {
  fs::remove_all(at("/sys"));
  fs::remove_all(at("/etc"));
  fs::remove(at("/proc/meminfo"));
  fs::remove(at("/proc/self/mounts"));
  auto profile = linux_hardware_profile(sources(nullptr));
  ASSERT_TRUE(profile) << profile.error().debug();
  EXPECT_FALSE(profile->hardware.cpu.max_mhz);
  EXPECT_EQ(profile->hardware.memory, Memory{});
  EXPECT_TRUE(profile->hardware.gpus.empty());
  EXPECT_TRUE(profile->hardware.disks.empty());
  EXPECT_FALSE(profile->host.os_version);
  EXPECT_FALSE(profile->host.is_laptop);
}

TEST_F(FakeLinuxTree, UnreadableProcessorFails) {
  fs::remove(at("/proc/cpuinfo"));
  auto profile = linux_hardware_profile(sources(nullptr));
  ASSERT_FALSE(profile);
  // A missing processor file is reported as a Parse error, and "linux cpu" tells which part of the
  // profile failed.
  EXPECT_EQ(profile.error().kind, ProbeError::Kind::Parse);
  EXPECT_EQ(profile.error().what, "linux cpu");
}

}  // namespace
}  // namespace ostrel
