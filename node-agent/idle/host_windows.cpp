// The Windows host: CPU counters from the system times, the input idle time from the last
// input event of the session, the power source from the system's power status, and full screen
// from the foreground window: its class, its style and its rectangle against its monitor's.

#include <windows.h>

#include <chrono>
#include <memory>

#include "base/win32.hpp"
#include "idle/foreground_window.hpp"
#include "idle/host.hpp"

namespace ostrel {
namespace {

static_assert(kWindowCaption == WS_CAPTION && kWindowMaximized == WS_MAXIMIZE);

ScreenRect screen_rect(const RECT& rect) {
  return {.left = rect.left, .top = rect.top, .right = rect.right, .bottom = rect.bottom};
}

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
  // the shell (is_fullscreen_app decides over its class, style and rectangles). No foreground
  // window (a locked session) is no full-screen application.
  std::optional<bool> fullscreen_app() override {
    HWND window = GetForegroundWindow();
    if (window == nullptr || window == GetDesktopWindow() || window == GetShellWindow()) return false;
    ForegroundWindow front;
    // Window class names are at most 256 characters long.
    wchar_t class_name[257];
    int length = GetClassNameW(window, class_name, 257);
    if (length == 0) return std::nullopt;
    front.class_name = win32::narrow_lossy(std::wstring_view(class_name, static_cast<std::size_t>(length)));
    front.style = static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_STYLE));
    RECT bounds{};
    if (!GetWindowRect(window, &bounds)) return std::nullopt;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) return std::nullopt;
    front.bounds = screen_rect(bounds);
    front.monitor = screen_rect(monitor.rcMonitor);
    return is_fullscreen_app(front);
  }

  // Every read above answers at once; the limit only stands guard.
  std::chrono::milliseconds read_limit() const override { return std::chrono::milliseconds(300); }
};

}  // namespace

std::unique_ptr<HostReader> make_host_reader() { return std::make_unique<WindowsHost>(); }

}  // namespace ostrel
