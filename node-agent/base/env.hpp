#pragma once
// Environment reads. A variable counts as set only when its value is valid UTF-8 text.

#include <optional>
#include <string>

namespace ostrel {

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Whether the variable exists at all, whatever its value.
bool env_is_set(const char* name);

}  // namespace ostrel
