// The Windows host: CPU counters from the system times. No reading exists here for input
// idle time, the power source or full screen, so the signals' fallbacks apply to those.

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <memory>

#include "idle/host.hpp"

namespace ostrel {
namespace {

std::uint64_t ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

class WindowsHost final : public HostReader {
 public:
  std::optional<CpuTimes> cpu_times() override {
    FILETIME idle;
    FILETIME kernel;
    FILETIME user;
    if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
    // Kernel time includes the idle time.
    std::uint64_t total = ticks(kernel) + ticks(user);
    std::uint64_t idle_ticks = ticks(idle);
    return CpuTimes{.busy = total > idle_ticks ? total - idle_ticks : 0, .total = total};
  }
  std::optional<std::uint64_t> input_idle_secs() override { return std::nullopt; }
  std::optional<bool> on_battery() override { return std::nullopt; }
  std::optional<bool> fullscreen_app() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<HostReader> make_host_reader() { return std::make_unique<WindowsHost>(); }

}  // namespace ostrel
