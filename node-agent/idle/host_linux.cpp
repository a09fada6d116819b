// The Linux desktop's host: CPU counters from /proc/stat, the battery from the kernel's
// power-supply tree, input idle time and full screen from the X11 server.

#include <chrono>
#include <memory>

#include "idle/deadline_worker.hpp"
#include "base/files.hpp"
#include "idle/host.hpp"
#include "idle/power_supply.hpp"
#include "idle/x11_desktop.hpp"

namespace ostrel {
namespace {

// Each display or battery read must come back within this, or it counts as failed: a hung
// server or a slow battery must not hold up the once-a-second sampling round.
constexpr std::chrono::milliseconds kReadTimeout{300};

class LinuxHost final : public HostReader {
 public:
  std::optional<CpuTimes> cpu_times() override {
    auto text = read_file_text("/proc/stat");
    return text ? parse_proc_stat(*text) : std::nullopt;
  }

  std::optional<std::uint64_t> input_idle_secs() override {
    auto ms = worker_.call<std::uint64_t>([desktop = desktop_] { return desktop->input_idle_ms(); },
                                          kReadTimeout);
    if (!ms) return std::nullopt;
    return *ms / 1000;
  }

  std::optional<bool> on_battery() override { return power_.on_battery(); }

  std::optional<bool> fullscreen_app() override {
    return worker_.call<bool>([desktop = desktop_] { return desktop->fullscreen_app(); },
                              kReadTimeout);
  }

 private:
  // Shared with the worker's jobs, which may outlive this object when the server hangs.
  std::shared_ptr<X11Desktop> desktop_ = std::make_shared<X11Desktop>();
  DeadlineWorker worker_;  // the only thread that touches the display
  PowerSupply power_{"/sys/class/power_supply", kReadTimeout};  // a thread of its own
};

}  // namespace

std::unique_ptr<HostReader> make_host_reader() { return std::make_unique<LinuxHost>(); }

}  // namespace ostrel
