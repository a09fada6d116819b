#include <array>

#include "base/text.hpp"
#include "runtime/file_names.hpp"

namespace ostrel {

bool is_reserved_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '.' || name.back() == ' ') return true;
  if (name.find_first_of(":<>\"|?*") != std::string_view::npos) return true;
  // The device names count up to the first dot, after trailing blanks ("nul .txt" is NUL too).
  std::string stem = ascii_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (stem == device) return true;
  }
  if (stem.size() >= 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
    std::string_view number = std::string_view(stem).substr(3);
    static constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
    for (auto digit : kSuperscripts) {
      if (number == digit) return true;
    }
  }
  return false;
}

}  // namespace ostrel
