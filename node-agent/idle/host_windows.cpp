// The Windows host: CPU counters from the system times, the input idle time from the last
// input event of the session, the power source from the system's power status, and full screen
// from the foreground window against its monitor.

#include <windows.h>

#include <chrono>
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
  // The tick count of the last input wraps after 49.7 days, so the difference is taken in 32
  // bits, where it wraps the same way.
  std::optional<std::uint64_t> input_idle_secs() override {
    LASTINPUTINFO last{};
    last.cbSize = sizeof(last);
    if (!GetLastInputInfo(&last)) return std::nullopt;
    DWORD idle_ms = static_cast<DWORD>(GetTickCount64()) - last.dwTime;
    return idle_ms / 1000;
  }

  // ACLineStatus: 0 offline (on battery), 1 online, 255 unknown (a desktop without a battery may
  // say so).
  std::optional<bool> on_battery() override {
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status) || status.ACLineStatus == 255) return std::nullopt;
    return status.ACLineStatus == 0;
  }

  // Full screen: the foreground window covers its whole monitor and is neither the desktop nor
  // the shell's own window (which cover it too). No foreground window (a locked session) is no
  // full-screen application.
  std::optional<bool> fullscreen_app() override {
    HWND window = GetForegroundWindow();
    if (window == nullptr || window == GetDesktopWindow() || window == GetShellWindow()) return false;
    RECT bounds{};
    if (!GetWindowRect(window, &bounds)) return std::nullopt;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) return std::nullopt;
    const RECT& screen = monitor.rcMonitor;
    return bounds.left <= screen.left && bounds.top <= screen.top && bounds.right >= screen.right &&
           bounds.bottom >= screen.bottom;
  }

  // Every read above answers at once; the limit only stands guard.
  std::chrono::milliseconds read_limit() const override { return std::chrono::milliseconds(300); }
};

}  // namespace

std::unique_ptr<HostReader> make_host_reader() { return std::make_unique<WindowsHost>(); }

}  // namespace ostrel
