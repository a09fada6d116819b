// The macOS host: CPU counters from the kernel, and the three system tools for input idle
// time (ioreg), the power source (pmset) and the front window's full-screen state
// (osascript). Each tool run is bounded, so a hanging one only fails its reading.

#include <mach/mach.h>
#include <mach/mach_host.h>

#include <chrono>
#include <memory>

#include "base/process.hpp"
#include "idle/host.hpp"
#include "idle/tool_output.hpp"

namespace ostrel {
namespace {

constexpr std::chrono::milliseconds kToolTimeout{1000};
constexpr std::chrono::milliseconds kProbeTimeout{300};

constexpr const char* kFullscreenScript =
    "tell application \"System Events\" to get value of attribute \"AXFullScreen\" of window 1 "
    "of (first process whose frontmost is true)";

class MacHost final : public HostReader {
 public:
  std::optional<CpuTimes> cpu_times() override {
    host_cpu_load_info_data_t load;
    mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
    if (host_statistics(host_, HOST_CPU_LOAD_INFO, reinterpret_cast<host_info_t>(&load), &count) !=
        KERN_SUCCESS) {
      return std::nullopt;
    }
    std::uint64_t idle = load.cpu_ticks[CPU_STATE_IDLE];
    std::uint64_t total = idle + load.cpu_ticks[CPU_STATE_USER] + load.cpu_ticks[CPU_STATE_SYSTEM] +
                          load.cpu_ticks[CPU_STATE_NICE];
    return CpuTimes{.busy = total - idle, .total = total};
  }

  std::optional<std::uint64_t> input_idle_secs() override {
    auto text = run_with_timeout("/usr/sbin/ioreg", {"-c", "IOHIDSystem"}, kToolTimeout);
    if (!text) return std::nullopt;
    auto seconds = parse_hid_idle_time(*text);
    if (!seconds) return std::nullopt;
    return whole_seconds(*seconds);
  }

  std::optional<bool> on_battery() override {
    auto text = run_with_timeout("/usr/bin/pmset", {"-g", "ps"}, kToolTimeout);
    if (!text) return std::nullopt;
    return reports_battery_power(*text);
  }

  std::optional<bool> fullscreen_app() override {
    auto text = run_with_timeout("/usr/bin/osascript", {"-e", kFullscreenScript}, kProbeTimeout);
    if (!text) return std::nullopt;
    return parse_truthy(*text);
  }

  // The tools' own limits end a hanging run; this one, above them, only stands guard.
  std::chrono::milliseconds read_limit() const override { return kToolTimeout + std::chrono::milliseconds(500); }

 private:
  // Taken once: every mach_host_self() call adds a port right that would have to be released.
  mach_port_t host_ = mach_host_self();
};

}  // namespace

std::unique_ptr<HostReader> make_host_reader() { return std::make_unique<MacHost>(); }

}  // namespace ostrel
