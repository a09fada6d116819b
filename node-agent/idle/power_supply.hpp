#pragma once
// The battery reading from a Linux power-supply tree (/sys/class/power_supply): one folder per
// supply, each with a "type" file and, by type, "status", "online" and "scope" files.

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "idle/deadline_worker.hpp"

namespace ostrel {

// On battery: some system battery is discharging and no mains supply is online. Batteries
// whose scope is "Device" (a wireless mouse, a headset) power only themselves and are ignored.
// Nothing when the folder can't be listed.
std::optional<bool> read_on_battery(const std::filesystem::path& root);

// read_on_battery within a time limit. The kernel asks the battery's firmware for some of these
// files, which can take its time; a read past the limit counts as failed.
class PowerSupply {
 public:
  PowerSupply(std::filesystem::path root, std::chrono::milliseconds limit)
      : root_(std::move(root)), limit_(limit) {}

  std::optional<bool> on_battery();

 private:
  std::filesystem::path root_;
  std::chrono::milliseconds limit_;
  DeadlineWorker worker_;
};

}  // namespace ostrel
