/*
 * Tests the Linux reader's text parsers on strings, with no files or links, so the cases hold on
 * any platform. Each parser takes the contents of one source and returns plain values, with an
 * empty optional or a dropped line for input it can't use. The cases fix the forms that the full
 * reader relies on to join its sources, such as the shape of a PCI address.
 */
#include "machine/linux_profile.hpp"

#include <gtest/gtest.h>

#include "machine/tests/cpuinfo_samples.hpp"

namespace ostrel {
namespace {

using testing::kArmCpuinfo;
using testing::kServerCpuinfo;

// Physical cores are counted from the core ids, so the server's 8 processors make 4 cores.
TEST(LinuxParsers, Cpuinfo) {
  auto server = parse_cpuinfo(kServerCpuinfo);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->model, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
  EXPECT_EQ(server->vendor, "intel");
  EXPECT_EQ(server->logical_cores, 8u);
  EXPECT_EQ(server->physical_cores, 4u);

  auto arm = parse_cpuinfo(kArmCpuinfo);
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->model, "BCM2835");
  EXPECT_EQ(arm->vendor, "unknown");
  EXPECT_EQ(arm->logical_cores, 2u);
  EXPECT_EQ(arm->physical_cores, 2u);  // no core ids: every processor counts as a core

  // One processor line is enough for a result; the vendor comes from the vendor_id.
  auto amd = parse_cpuinfo("processor : 0\nvendor_id : AuthenticAMD\nmodel name : AMD EPYC 7763\n");
  ASSERT_TRUE(amd);
  EXPECT_EQ(amd->vendor, "amd");

  EXPECT_FALSE(parse_cpuinfo(""));
  // A model without any processor line gives no logical cores to count, so there is no result.
  EXPECT_FALSE(parse_cpuinfo("model name : x\n"));
}

TEST(LinuxParsers, Meminfo) {
  constexpr const char* text = "MemTotal:       16318480 kB\nMemFree:         1024 kB\nMemAvailable:    8159240 kB\n"
                               "HugePages_Total:       0\n";
  EXPECT_EQ(meminfo_kb(text, "MemTotal"), 16318480u);
  EXPECT_EQ(meminfo_kb(text, "MemAvailable"), 8159240u);
  // A line without the kB unit is read as well, and a value of 0 differs from a missing one.
  EXPECT_EQ(meminfo_kb(text, "HugePages_Total"), 0u);
  // The name must match as a whole: "Mem" begins three of the keys but is none of them.
  EXPECT_EQ(meminfo_kb(text, "Mem"), std::nullopt);
  EXPECT_EQ(meminfo_kb("MemTotal: lots kB\n", "MemTotal"), std::nullopt);
}

TEST(LinuxParsers, OsRelease) {
  // PRETTY_NAME comes first, and an empty one counts as missing. Then NAME is used, joined with
  // VERSION_ID if there is one: Alpine and 3.19 give "Alpine 3.19". An ID alone gives nothing.
  // Double quotes, single quotes and no quotes are accepted, and escaped quotes are decoded.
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
  auto gpus = parse_nvidia_smi(
      "NVIDIA GeForce RTX 4090, 24564, 550.54.14, 00000000:01:00.0\n"
      "NVIDIA A100-SXM4-80GB, 81920, 535.104.05, 00000000:C1:00.0\n"
      "No devices were found\n");
  // The bus address is brought into the form of the sysfs folder names: 00000000:C1:00.0 becomes
  // 0000:c1:00.0. The message line doesn't have the four fields and is dropped without failing the
  // others.
  EXPECT_EQ(gpus, (std::vector<NvidiaGpu>{{"NVIDIA GeForce RTX 4090", 24564, "550.54.14", "0000:01:00.0"},
                                          {"NVIDIA A100-SXM4-80GB", 81920, "535.104.05", "0000:c1:00.0"}}));
}

TEST(LinuxParsers, MountsDecodeTheirEscapes) {
  auto mounts = parse_mounts(
      "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
      "bad line\n");
  // The parser drops lines with too few fields but keeps pseudo filesystems such as proc; choosing
  // real disks is left to the reader.
  EXPECT_EQ(mounts, (std::vector<MountEntry>{{"/dev/nvme0n1p2", "/", "ext4"},
                                             {"proc", "/proc", "proc"},
                                             {"/dev/sdb1", "/media/My Disk", "vfat"}}));
}

TEST(LinuxParsers, PciNamesAndVendors) {
  constexpr const char* ids = "# pci.ids\n"
                              "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                              "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
                              "\t\t1002 0e3b  Subsystem\n"
                              "10de  NVIDIA Corporation\n"
                              "\t2684  AD102 [GeForce RTX 4090]\n";
  // Ids are accepted with the 0x prefix of sysfs or without it, as pci.ids writes them.
  EXPECT_EQ(pci_device_name(ids, "0x1002", "0x744c"), "Navi 31 [Radeon RX 7900 XT/7900 XTX]");
  EXPECT_EQ(pci_device_name(ids, "10de", "2684"), "AD102 [GeForce RTX 4090]");
  // The device 2684 is in the list but under 10de, so the search must stay within the vendor's own
  // block.
  EXPECT_EQ(pci_device_name(ids, "0x1002", "0x2684"), std::nullopt);
  EXPECT_EQ(pci_device_name(ids, "0x1002", "0x0e3b"), std::nullopt);  // a subsystem line is no device

  const std::pair<const char*, const char*> vendors[] = {
      {"0x10de", "nvidia"}, {"0x1002", "amd"}, {"0x8086", "intel"}, {"0x1af4", "unknown"}, {"junk", "unknown"}};
  for (auto [id, vendor] : vendors) EXPECT_EQ(pci_vendor_name(id), vendor) << id;
}

TEST(LinuxParsers, PlaceholderSerials) {
  // The padded "0" shows that spaces are ignored, and an empty text counts as a placeholder too.
  for (const char* junk : {"To Be Filled By O.E.M.", "Default string", "  0 ", "System Serial Number", ""}) {
    EXPECT_TRUE(is_placeholder_serial(junk)) << junk;
  }
  EXPECT_FALSE(is_placeholder_serial("PF3ABCDE"));
}

}  // namespace
}  // namespace ostrel
