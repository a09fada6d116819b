#include "runtime/hardware.hpp"
#include "runtime/windows_profile.hpp"

namespace ostrel {

std::expected<HardwareProfile, ProbeError> hardware_profile() {
  SystemCommandRunner runner;
  return windows_hardware_profile(runner);
}

}  // namespace ostrel
