#include "desktop/white_space.hpp"

#include <array>

namespace ostrel::desktop {
namespace {

// The UTF-8 encodings of every White_Space character. Each begins with an ASCII byte or a lead
// byte, so in valid UTF-8 a match at either end is always a whole character.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool drop_front(std::string_view& text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) {
      text.remove_prefix(space.size());
      return true;
    }
  }
  return false;
}

bool drop_back(std::string_view& text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) {
      text.remove_suffix(space.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (drop_front(text)) {
  }
  while (drop_back(text)) {
  }
  return text;
}

}  // namespace ostrel::desktop
