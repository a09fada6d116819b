#include "runtime/file_names.hpp"

#include <algorithm>

namespace ostrel {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:x" names the current folder of drive C on Windows, not a file here.
bool has_drive_prefix(std::string_view name) { return name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':'; }

}  // namespace

std::optional<std::string> safe_file_name(std::string_view name) {
  if (auto separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (has_drive_prefix(name) || is_reserved_name(name)) return std::nullopt;
  if (std::ranges::any_of(name, [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return std::string(name);
}

}  // namespace ostrel
