#include "desktop/white_space.hpp"

#include <gtest/gtest.h>

namespace ostrel::desktop {
namespace {

TEST(TrimWhiteSpace, TakesOffUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"ASCII", " \t\n\v\f\rx y\r\n ", "x y"},
      {"next line, no-break, ogham", "\u0085\u00A0\u1680x\u1680\u00A0\u0085", "x"},
      {"en quad to hair space", "\u2000\u2001\u2002\u2003\u2004\u2005x\u2006\u2007\u2008\u2009\u200A", "x"},
      {"line and paragraph separators", "\u2028x\u2029", "x"},
      {"narrow no-break, medium mathematical, ideographic", "\u202F\u205F\u3000x\u3000\u205F\u202F", "x"},
      {"inner white space stays", "\u3000a\u3000b\u3000", "a\u3000b"},
      {"zero-width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"byte-order mark is not white space", "\uFEFFx", "\uFEFFx"},
      {"a neighbour of a white space character", "\u2030x\u2010", "\u2030x\u2010"},
      {"only white space", " \u3000\u00A0", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.name;
}

}  // namespace
}  // namespace ostrel::desktop
