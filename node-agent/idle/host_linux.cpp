// The Linux desktop's host: CPU counters from /proc/stat, the battery from the kernel's
// power-supply tree, input idle time and full screen from the X11 server.

#include <chrono>
#include <memory>

#include "base/files.hpp"
#include "idle/host.hpp"
#include "idle/power_supply.hpp"
#include "idle/x11_desktop.hpp"

namespace ostrel {
namespace {

class LinuxHost final : public HostReader {
 public:
  std::optional<CpuTimes> cpu_times() override {
    auto text = read_file_text("/proc/stat");
    return text ? parse_proc_stat(*text) : std::nullopt;
  }

  std::optional<std::uint64_t> input_idle_secs() override {
    auto ms = desktop_.input_idle_ms();
    if (!ms) return std::nullopt;
    return *ms / 1000;
  }

  std::optional<bool> on_battery() override { return read_on_battery("/sys/class/power_supply"); }

  std::optional<bool> fullscreen_app() override { return desktop_.fullscreen_app(); }

  // A hung X server blocks its client for ever, and the kernel asks the battery's firmware for
  // some of the power-supply files, which can take its time: neither may hold up the
  // once-a-second sampling round.
  std::chrono::milliseconds read_limit() const override { return std::chrono::milliseconds(300); }

 private:
  X11Desktop desktop_;  // touched by one display read at a time
};

}  // namespace

std::unique_ptr<HostReader> make_host_reader() { return std::make_unique<LinuxHost>(); }

}  // namespace ostrel
