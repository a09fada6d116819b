#include "idle/power_supply.hpp"

#include <string>
#include <system_error>

#include "base/text.hpp"
#include "base/files.hpp"

namespace ostrel {
namespace {

std::string attribute(const std::filesystem::path& supply, const char* name) {
  auto text = read_file_text(supply / name);
  return text ? std::string(trim(*text)) : std::string();
}

}  // namespace

std::optional<bool> read_on_battery(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::directory_iterator entry(root, error);
  if (error) return std::nullopt;
  bool discharging = false;
  bool mains_online = false;
  // increment() with an error code: the range-for form would throw on a failing step.
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const auto& supply = entry->path();
    std::string type = attribute(supply, "type");
    if (type == "Battery") {
      if (attribute(supply, "scope") == "Device") continue;
      if (attribute(supply, "status") == "Discharging") discharging = true;
    } else if (type == "Mains") {
      if (attribute(supply, "online") == "1") mains_online = true;
    }
  }
  return discharging && !mains_online;
}

}  // namespace ostrel
