// The Linux reader on a fake root with /proc, /sys (its driver links included) and os-release:
// the links make it a Linux test.

#include <fstream>

#include <gtest/gtest.h>

#include "machine/linux_profile.hpp"
#include "machine/tests/cpuinfo_samples.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::kServerCpuinfo;

// A root folder laid out like a laptop with one NVIDIA and one AMD adapter.
class FakeLinuxTree : public ::testing::Test {
 protected:
  // The leading slash has to go first: joining an absolute path with operator/ would replace root_
  // and write to the real system.
  void write(const std::string& path, const std::string& text) {
    fs::path full = root_ / fs::path(path).relative_path();
    fs::create_directories(full.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a reader opens it.
    std::ofstream(full) << text;
  }
  // Makes a link as sysfs does for devices and drivers. The target is taken as given, so callers
  // pass it through at() to keep it inside the fake root.
  void link(const std::string& path, const fs::path& target) {
    fs::path full = root_ / fs::path(path).relative_path();
    fs::create_directories(full.parent_path());
    fs::create_directory_symlink(target, full);
  }
  // Maps a system path into the fake root by the same rule as write().
  fs::path at(const std::string& path) const { return root_ / fs::path(path).relative_path(); }

  // Runs before each test, so a test may delete or overwrite parts of the tree without affecting
  // the next one.
  void SetUp() override {
    write("/proc/cpuinfo", kServerCpuinfo);
    // Both frequency files are in kHz: 3900000 becomes 3900 MHz and 2100000 becomes 2100 MHz.
    write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3900000\n");
    write("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", "2100000\n");
    write("/proc/meminfo", "MemTotal:       16318480 kB\nMemAvailable:    8159240 kB\n");
    write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    write("/sys/class/power_supply/AC/type", "Mains\n");
    // A wireless device's battery also appears under power_supply; its scope "Device" sets it
    // apart from a battery that powers the machine, such as BAT0, which has no scope file here.
    write("/sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
    write("/sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
    write("/sys/class/power_supply/BAT0/type", "Battery\n");

    // This adapter gets no driver link and no memory size, so those values can come only from
    // nvidia-smi, whose answer names the same bus address, 01:00.0.
    write("/sys/devices/pci0000:00/0000:01:00.0/vendor", "0x10de\n");
    write("/sys/devices/pci0000:00/0000:01:00.0/device", "0x2684\n");
    write("/sys/devices/pci0000:00/0000:03:00.0/vendor", "0x1002\n");
    write("/sys/devices/pci0000:00/0000:03:00.0/device", "0x744c\n");
    write("/sys/devices/pci0000:00/0000:03:00.0/mem_info_vram_total", "25753026560\n");
    // The file is there just to create the driver's folder, so that the link on the next line has
    // a target. The folder's name is what the profile reports as the driver.
    write("/sys/bus/pci/drivers/amdgpu/.keep", "");
    link("/sys/devices/pci0000:00/0000:03:00.0/driver", at("/sys/bus/pci/drivers/amdgpu"));
    // The firmware's framebuffer still holds card0 beside the adapters' own cards.
    write("/sys/devices/platform/simple-framebuffer.0/uevent", "DRIVER=simple-framebuffer\n");
    // This device has no vendor file and must not become a GPU. It also takes the lowest card
    // number, so the expected indexes 0 and 1 can't be card numbers.
    link("/sys/class/drm/card0/device", at("/sys/devices/platform/simple-framebuffer.0"));
    link("/sys/class/drm/card1/device", at("/sys/devices/pci0000:00/0000:01:00.0"));
    link("/sys/class/drm/card2/device", at("/sys/devices/pci0000:00/0000:03:00.0"));
    // A connector of card1 and, below it, a plain file: both sit among the cards and neither may
    // be counted as one.
    write("/sys/class/drm/card1-DP-1/status", "connected\n");
    write("/sys/class/drm/version", "drm 1.1.0\n");
    // Holds just the AMD device, so 0x2684 has no name here and the NVIDIA model depends on
    // nvidia-smi.
    write("/usr/share/misc/pci.ids", "1002  AMD\n\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n");

    write("/proc/self/mounts",
          "/dev/nvme0n1p2 / ext4 rw 0 0\n"
          "/dev/sda1 /data ext4 rw 0 0\n"
          "/dev/sdb1 /backup\\040disk ext4 rw 0 0\n"
          "/dev/nvme0n1p2 /home ext4 rw 0 0\n"
          "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
          "tmpfs /run tmpfs rw 0 0\n"
          "/dev/sdc1 /empty ext4 rw 0 0\n");
    // The rotational flag belongs to the whole disk, while the mount names a partition. The class
    // link leads to sda1 inside sda, so the flag is found one folder up: 1 gives hdd for sda, 0
    // gives sata_ssd for sdb. No such entry exists for the nvme0n1p2 device, whose kind is
    // therefore known without the flag.
    write("/sys/devices/block/sda/queue/rotational", "1\n");
    write("/sys/devices/block/sda/sda1/partition", "1\n");
    link("/sys/class/block/sda1", at("/sys/devices/block/sda/sda1"));
    write("/sys/devices/block/sdb/queue/rotational", "0\n");
    write("/sys/devices/block/sdb/sdb1/partition", "1\n");
    link("/sys/class/block/sdb1", at("/sys/devices/block/sdb/sdb1"));
  }

  // The runner may be null, which stands for a machine without nvidia-smi. Disk space and
  // architecture are supplied too, so results don't depend on the machine running the test.
  LinuxSources sources(const CommandRunner* runner) const {
    return {.root = root_,
            .runner = runner,
            .disk_space = [](const fs::path& mount) -> std::optional<DiskSpace> {
              // The mounts are asked for by their decoded system path, not by a path under root_.
              // Sizes are capacity first, then free bytes.
              if (mount == "/empty") return DiskSpace{0, 0};
              if (mount == "/data") return DiskSpace{4000000000000, 1000000000000};
              return DiskSpace{512110190592, 100000000000};
            },
            .arch = "x86_64"};
  }

  testing::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  fs::path root_ = temp_.path();
};

class CannedNvidiaSmi final : public CommandRunner {
 public:
  // The bus address is printed with an eight-digit domain, while the sysfs folder uses four
  // digits; the two must still be matched for this answer to reach the right card.
  std::optional<std::string> run(const std::string& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit) const override {
    EXPECT_EQ(program, "nvidia-smi");
    EXPECT_EQ(arguments, (std::vector<std::string>{"--query-gpu=name,memory.total,driver_version,pci.bus_id",
                                                   "--format=csv,noheader,nounits"}));
    EXPECT_GT(limit.count(), 0);
    return "NVIDIA GeForce RTX 4090, 24564, 550.54.14, 00000000:01:00.0\n";
  }
};

// Follows the whole tree into one profile, with nvidia-smi answering for the first adapter and
// sysfs for the second.
TEST_F(FakeLinuxTree, ReadsEveryRecord) {
  CannedNvidiaSmi smi;
  auto profile = linux_hardware_profile(sources(&smi));
  ASSERT_TRUE(profile) << profile.error().debug();

  const Cpu& cpu = profile->hardware.cpu;
  EXPECT_EQ(cpu.model, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
  EXPECT_EQ(cpu.max_mhz, 3900u);
  EXPECT_EQ(cpu.base_mhz, 2100u);
  // 16318480 kB / 1024 = 15936.02, and the fraction is dropped; the available 8159240 kB gives
  // 7968 the same way.
  EXPECT_EQ(profile->hardware.memory.total_mb, 15936u);
  EXPECT_EQ(profile->hardware.memory.available_mb, 7968u);

  ASSERT_EQ(profile->hardware.gpus.size(), 2u);
  EXPECT_EQ(profile->hardware.gpus[0], (Gpu{.index = 0, .vendor = "nvidia", .model = "NVIDIA GeForce RTX 4090",
                                            .vram_mb = 24564, .driver = "550.54.14", .compute_capability = {},
                                            .backends = {}, .pcie = {}, .power_limit_w = {}}));
  // The size comes from mem_info_vram_total: 25753026560 / 1048576 = 24560. The name comes from
  // pci.ids and the driver from the link.
  EXPECT_EQ(profile->hardware.gpus[1], (Gpu{.index = 1, .vendor = "amd",
                                            .model = "Navi 31 [Radeon RX 7900 XT/7900 XTX]", .vram_mb = 24560,
                                            .driver = "amdgpu", .compute_capability = {}, .backends = {},
                                            .pcie = {}, .power_limit_w = {}}));

  // The root and /home share one device; squashfs, tmpfs and an empty device are left out.
  ASSERT_EQ(profile->hardware.disks.size(), 3u);
  // The first mount of a shared device is the one kept, so this is "/" and not "/home".
  EXPECT_EQ(profile->hardware.disks[0].mount, "/");
  EXPECT_EQ(profile->hardware.disks[0].kind, "nvme_ssd");
  EXPECT_DOUBLE_EQ(profile->hardware.disks[0].capacity_gb, 512.110190592);
  EXPECT_DOUBLE_EQ(profile->hardware.disks[0].free_gb, 100.0);
  EXPECT_EQ(profile->hardware.disks[1].mount, "/data");
  EXPECT_EQ(profile->hardware.disks[1].kind, "hdd");
  // The mount table writes the space as \040, its octal code, and the record holds the decoded
  // path.
  EXPECT_EQ(profile->hardware.disks[2].mount, "/backup disk");
  EXPECT_EQ(profile->hardware.disks[2].kind, "sata_ssd");

  EXPECT_EQ(profile->host, (Host{.os = "linux", .os_version = "Debian GNU/Linux 12 (bookworm)", .arch = "x86_64",
                                 .timezone = {}, .is_laptop = true, .on_battery = {}}));
  // The tree has no DMI serial, so the machine id takes its place.
  EXPECT_EQ(profile->serial, "0123456789abcdef0123456789abcdef");
}

// Three steps on one tree: a placeholder serial is passed over for the machine id, a real one wins
// over it, and with both files gone there is no serial.
TEST_F(FakeLinuxTree, SerialPrefersARealDmiSerial) {
  write("/sys/class/dmi/id/product_serial", "To Be Filled By O.E.M.\n");
  EXPECT_EQ(linux_hardware_profile(sources(nullptr))->serial, "0123456789abcdef0123456789abcdef");
  write("/sys/class/dmi/id/product_serial", "PF3ABCDE\n");
  EXPECT_EQ(linux_hardware_profile(sources(nullptr))->serial, "PF3ABCDE");
  fs::remove(at("/sys/class/dmi/id/product_serial"));
  fs::remove(at("/etc/machine-id"));
  EXPECT_EQ(linux_hardware_profile(sources(nullptr))->serial, std::nullopt);
}

// The null runner leaves sysfs as the one source. The card keeps its place and vendor, while the
// size that nvidia-smi would give falls back to 0.
TEST_F(FakeLinuxTree, WithoutNvidiaSmiTheCardStillCounts) {
  auto profile = linux_hardware_profile(sources(nullptr));
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->hardware.gpus.size(), 2u);
  EXPECT_EQ(profile->hardware.gpus[0].vendor, "nvidia");
  EXPECT_EQ(profile->hardware.gpus[0].model, "unknown");  // not in this pci.ids
  EXPECT_EQ(profile->hardware.gpus[0].vram_mb, 0u);
}

// Of the sources for the profile, the processor file is the one left with something to report, and
// the read must still succeed.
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
  // Tests that the optional is empty, not that it holds false: without power_supply the answer is
  // unknown.
  EXPECT_FALSE(profile->host.is_laptop);
}

// The rest of the tree is intact, so this shows that the processor alone decides whether there is
// a profile, as on Windows.
TEST_F(FakeLinuxTree, UnreadableProcessorFails) {
  fs::remove(at("/proc/cpuinfo"));
  auto profile = linux_hardware_profile(sources(nullptr));
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().kind, ProbeError::Kind::Parse);
  EXPECT_EQ(profile.error().what, "linux cpu");
}

}  // namespace
}  // namespace ostrel
