#include "base/env.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace ostrel {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

char path_list_separator() { return ':'; }

std::string_view executable_suffix() { return ""; }

void set_env(const char* name, std::optional<std::string_view> value) {
  if (value) {
    ::setenv(name, std::string(*value).c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace ostrel
