#include "base/text.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Utf8, RepairsIllFormedSequencesOnly) {
  struct Case {
    std::string input;
    std::string repaired;
  };
  const Case cases[] = {
      {"ascii", "ascii"},
      {"中文", "中文"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.input), c.repaired) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.repaired) << c.input;
  }
}

TEST(DebugForm, ShowsOptionalTexts) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("t-1")), "Some(\"t-1\")");
  EXPECT_EQ(debug_optional(std::string("a\"b\\c")), "Some(\"a\\\"b\\\\c\")");
  EXPECT_EQ(debug_optional(std::string("x\ny")), "Some(\"x\\ny\")");
}

TEST(AsciiLower, LowersOnlyAToZ) {
  const std::pair<const char*, const char*> cases[] = {
      {"DriverVersion", "driverversion"},
      {"Value Not In List: ckpt_name", "value not in list: ckpt_name"},
      {"ÖBOOM", "Öboom"},    // the letter outside ASCII stays upper case
      {"DRİVER", "drİver"},  // so does İ, whose lower case would be ASCII i
      {"@[`{", "@[`{"},      // the neighbours of A-Z and a-z
      {"", ""},
  };
  for (auto [text, lowered] : cases) EXPECT_EQ(ascii_lower(text), lowered) << text;
}

TEST(Trim, RemovesBlanksAtBothEnds) {
  EXPECT_EQ(trim("  8190 \t"), "8190");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("a b"), "a b");
}

TEST(FirstChars, CutsAfterCharactersNotBytes) {
  EXPECT_EQ(first_chars("abcdef", 3), "abc");
  EXPECT_EQ(first_chars("猫猫猫猫", 2), "猫猫");
  EXPECT_EQ(first_chars("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars("short", 400), "short");
  EXPECT_EQ(first_chars("", 4), "");
}

TEST(IgnoringAsciiCase, ComparesLettersAToZOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"post", "POST", true}, {"Content-Type", "content-type", true}, {"", "", true},
      {"PUT", "PUTS", false}, {"É", "é", false},  // only ASCII letters fold
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
  };
  for (const auto& c : cases) EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  EXPECT_TRUE(starts_with_ignoring_ascii_case("Location: /next", "location:"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("Loc", "location:"));
}

TEST(SplitLines, SplitsAtLineFeedsAndDropsCarriageReturns) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\rb\n", {"a\rb"}},  // a carriage return inside a line stays
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace ostrel
