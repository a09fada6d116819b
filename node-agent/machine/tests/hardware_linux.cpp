// The Linux reader once over the machine the tests run on: only what holds on any machine.

#include <gtest/gtest.h>

#include "machine/hardware.hpp"

namespace ostrel {
namespace {

TEST(HardwareProfileOnThisMachine, ReadsAPlausibleProfile) {
  auto profile = hardware_profile();
  ASSERT_TRUE(profile) << profile.error().debug();
  const Cpu& cpu = profile->hardware.cpu;
  EXPECT_FALSE(cpu.model.empty());
  EXPECT_GE(cpu.physical_cores, 1u);
  EXPECT_GE(cpu.logical_cores, cpu.physical_cores);
  EXPECT_GT(profile->hardware.memory.total_mb, 0u);
  EXPECT_EQ(profile->host.os, "linux");
  EXPECT_FALSE(profile->host.arch.empty());
  for (const Disk& disk : profile->hardware.disks) {
    EXPECT_GT(disk.capacity_gb, 0.0) << disk.mount.value_or("?");
    EXPECT_LE(disk.free_gb, disk.capacity_gb) << disk.mount.value_or("?");
  }
  std::string fingerprint = device_fingerprint(*profile);
  EXPECT_EQ(fingerprint.size(), 19u);
  EXPECT_TRUE(fingerprint.starts_with("fp_"));
  EXPECT_EQ(device_fingerprint(*hardware_profile()), fingerprint) << "the fingerprint is stable";
}

}  // namespace
}  // namespace ostrel
