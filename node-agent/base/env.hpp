#pragma once
// Environment reads and writes. A variable counts as set only when its value is valid UTF-8
// text (on Windows, whose environment is UTF-16: when it converts to UTF-8 without a lone
// surrogate).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Whether the variable exists at all, whatever its value.
bool env_is_set(const char* name);

// A program's own folder among the user's files that live as long as the login session:
// $XDG_RUNTIME_DIR/name, made (owner only) when missing. Nothing when the variable names no
// absolute path to an existing folder, when the folder can't be made, and on Windows.
std::optional<std::filesystem::path> private_runtime_folder(std::string_view name);

// What separates the folders of PATH: ":" on POSIX, ";" on Windows.
char path_list_separator();

// What the file name of a program ends with: "" on POSIX, ".exe" on Windows.
std::string_view executable_suffix();

// Sets the variable for this process and the children it starts later, or removes it when
// value is nothing. Windows keeps no variable with an empty value: setting one to "" removes it.
void set_env(const char* name, std::optional<std::string_view> value);

}  // namespace ostrel
