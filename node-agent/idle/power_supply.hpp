#pragma once
// The battery reading from a Linux power-supply tree (/sys/class/power_supply): one folder per
// supply, each with a "type" file and, by type, "status", "online" and "scope" files.

#include <filesystem>
#include <optional>

namespace ostrel {

// On battery: some system battery is discharging and no mains supply is online. Batteries
// whose scope is "Device" (a wireless mouse, a headset) power only themselves and are ignored.
// Nothing when the folder can't be listed.
std::optional<bool> read_on_battery(const std::filesystem::path& root);

}  // namespace ostrel
