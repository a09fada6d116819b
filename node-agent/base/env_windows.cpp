// The process's environment block through the wide API: the narrow one would hand back the
// values in the system's code page, losing every character outside it.

#include "base/env.hpp"

#include <windows.h>

#include "base/win32.hpp"

namespace ostrel {
namespace {

// The value, or nothing when the variable is unset.
std::optional<std::wstring> read_variable(const char* name) {
  std::wstring wide_name = win32::widen(name);
  std::wstring value(64, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // the size asked for includes the final NUL
  }
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  auto value = read_variable(name);
  if (!value) return std::nullopt;
  return win32::narrow(*value);
}

bool env_is_set(const char* name) { return read_variable(name).has_value(); }

// Windows keeps no such folder for a session: nothing lives past its program there.
std::optional<std::filesystem::path> private_runtime_folder(std::string_view) { return std::nullopt; }

char path_list_separator() { return ';'; }

std::string_view executable_suffix() { return ".exe"; }

void set_env(const char* name, std::optional<std::string_view> value) {
  std::wstring wide_name = win32::widen(name);
  if (value && !value->empty()) {
    SetEnvironmentVariableW(wide_name.c_str(), win32::widen(*value).c_str());
  } else {
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
}

}  // namespace ostrel
