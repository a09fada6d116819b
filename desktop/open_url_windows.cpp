#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "base/win32.hpp"
#include "desktop/open_url.hpp"

namespace ostrel::desktop {

// The shell opens the address with the handler registered for its scheme; no command
// interpreter reads it. Values up to 32 are the shell's errors (the old convention it keeps).
std::expected<void, std::string> open_in_default_browser(const std::string& url) {
  std::wstring address = win32::widen(url);
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return {};
  DWORD code = GetLastError();
  if (code == ERROR_SUCCESS) code = static_cast<DWORD>(result);
  return std::unexpected(win32::error_of(code).message());
}

}  // namespace ostrel::desktop
