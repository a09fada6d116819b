/*
 * Reads and changes the process's own environment through the C library. The runtime folder lookup
 * goes through env_text, so a path that is not valid UTF-8 counts as unset.
 */
#include "base/env.hpp"

#include <cstdlib>
#include <system_error>

#include "base/text.hpp"

namespace ostrel {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::filesystem::path> private_runtime_folder(std::string_view name) {
  auto value = env_text("XDG_RUNTIME_DIR");
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path runtime(*value);
  std::error_code error;
  if (!runtime.is_absolute() || !std::filesystem::is_directory(runtime, error)) return std::nullopt;
  std::filesystem::path own = runtime / std::string(name);
  // A folder left by an earlier call is no error here, so repeated calls succeed.
  std::filesystem::create_directory(own, error);
  if (error) return std::nullopt;
  // Replaces the whole mode with 0700, which also narrows a folder that already existed with wider
  // access.
  std::filesystem::permissions(own, std::filesystem::perms::owner_all, error);
  if (error) return std::nullopt;
  return own;
}

char path_list_separator() { return ':'; }

std::string_view executable_suffix() { return ""; }

void set_env(const char* name, std::optional<std::string_view> value) {
  // An empty value is still set, and env_is_set then reports true.
  if (value) {
    ::setenv(name, std::string(*value).c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace ostrel
