#include <windows.h>

#include "base/win32.hpp"
#include "machine/hardware.hpp"
#include "machine/windows_profile.hpp"

namespace ostrel {
namespace {

// powershell.exe under the system folder that GetSystemDirectoryW names (C:\Windows\System32
// for a 64-bit process); nothing when it cannot be read.
std::optional<std::string> system_powershell() {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  auto utf8 = win32::narrow(std::wstring_view(folder, length));
  if (!utf8) return std::nullopt;
  return powershell_under(*utf8);
}

}  // namespace

std::expected<HardwareProfile, ProbeError> hardware_profile() {
  auto program = system_powershell();
  if (!program) return std::unexpected(ProbeError::command("powershell", win32::last_error()));
  SystemCommandRunner runner;
  return windows_hardware_profile(PowerShell{.runner = runner, .program = *program});
}

}  // namespace ostrel
