#include "base/text.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Bytes written as hex pairs, "E2 82 41".
std::string from_hex(std::string_view pairs) {
  std::string out;
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(pairs.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Utf8, RepairsEachMaximalSubpartWithOneReplacement) {
  struct Case {
    const char* name;
    std::string input;     // hex pairs
    std::string repaired;  // text, with � for each replacement
  };
  const Case cases[] = {
      {"ASCII", "61 73 63 69 69", "ascii"},
      {"two-, three- and four-byte characters", "C3 A9 E4 B8 AD F0 9F 98 80", "é中😀"},
      {"the edges of the ranges", "C2 80 DF BF E0 A0 80 ED 9F BF EE 80 80 F0 90 80 80 F4 8F BF BF",
       "\u0080\u07FF\u0800\uD7FF\uE000\U00010000\U0010FFFF"},
      {"a byte that begins nothing", "61 FF 7A", "a�z"},
      {"a lone continuation byte, one each", "80 BF 41", "��A"},
      {"a three-byte start cut short by ASCII", "E2 82 41", "�A"},
      {"a three-byte start cut short at the end", "E4 B8", "�"},
      {"a four-byte start cut short at the end", "F0 9F 98", "�"},
      {"two starts cut short one after the other", "E4 B8 E4 B8", "��"},
      {"a start cut short by another start", "E4 C3 A9", "�é"},
      {"overlong two bytes", "C0 80", "��"},
      {"overlong slash", "C0 AF", "��"},
      {"overlong three bytes", "E0 80 AF", "���"},
      {"a surrogate", "ED A0 80", "���"},
      {"above U+10FFFF", "F4 90 80 80", "����"},
      {"no lead byte above F4", "F5 80 80 80", "����"},
      {"the standard's mixed example", "61 F1 80 80 E1 80 C2 62 80 63 80 BF 64", "a���b�c��d"},
      {"the standard's overlong example", "C0 AF E0 80 BF F0 81 82 41", "��������A"},
      {"the standard's surrogate example", "ED A0 80 ED BF BF ED AF 41", "��������A"},
      {"the standard's out-of-range example", "F4 91 92 93 FF 41 80 BF 42", "�����A��B"},
      {"the standard's truncation example", "E1 80 E2 F0 91 92 F1 BF 41", "����A"},
  };
  for (const auto& c : cases) {
    auto input = from_hex(c.input);
    EXPECT_EQ(repair_utf8(input), c.repaired) << c.name;
    EXPECT_EQ(is_valid_utf8(input), input == c.repaired) << c.name;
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

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"ASCII blanks", " \t\r\n\v\fC:/ComfyUI \n", "C:/ComfyUI"},
      {"ideographic space and no-break spaces", "\u3000\u00A0/opt/comfy\u202F\u2007", "/opt/comfy"},
      {"next line, line and paragraph separators", "\u0085\u2028x\u2029", "x"},
      {"white space inside stays", "\u3000Comfy UI\u3000", "Comfy UI"},
      {"only white space", " \u1680\u205F\u3000", ""},
      {"empty", "", ""},
      {"not white space: zero-width space, BOM", "\u200Bx\uFEFF", "\u200Bx\uFEFF"},
      {"other characters at the ends", "中 文", "中 文"},
      {"an ill-formed byte stops the trim", " \xFF \x80 ", "\xFF \x80"},
      {"a character cut short at the end", " a\xE3\x80", "a\xE3\x80"},
      {"en quad to hair space", "\u2000\u2001\u2002\u2003\u2004\u2005x\u2006\u2007\u2008\u2009\u200A", "x"},
      {"a neighbour of a white space character", "\u2030x\u2010", "\u2030x\u2010"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.name;
  }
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
