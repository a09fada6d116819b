#include "machine/hardware.hpp"

namespace ostrel {

// No reader for macOS yet: the agent says so instead of sending made-up facts.
std::expected<HardwareProfile, ProbeError> hardware_profile() {
  return std::unexpected(ProbeError::unsupported("macos"));
}

}  // namespace ostrel
