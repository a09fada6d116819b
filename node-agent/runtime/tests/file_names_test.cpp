#include "runtime/file_names.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct NameCase {
  std::string_view label;
  std::string_view name;
  std::optional<std::string_view> expected;  // nothing: refused
};

TEST(SafeFileName, ReducesToTheLastComponentOrRefuses) {
  using namespace std::string_view_literals;
  const NameCase cases[] = {
      {"plain name", "cat.png", "cat.png"},
      {"unicode name", "猫 1.png", "猫 1.png"},
      {"parent traversal", "../x.png", "x.png"},
      {"deep traversal", "../../../etc/passwd", "passwd"},
      {"absolute unix path", "/etc/passwd", "passwd"},
      {"backslash folder", "a\\b.png", "b.png"},
      {"windows path", "C:\\Windows\\win.ini", "win.ini"},
      {"mixed separators", "a/b\\c.png", "c.png"},
      {"colon later in the name", "ab:c.png", "ab:c.png"},
      {"dots inside the name", "..x.png", "..x.png"},
      {"drive prefix", "C:x", std::nullopt},
      {"bare drive", "d:", std::nullopt},
      {"drive after a folder", "a/C:x", std::nullopt},
      {"empty", "", std::nullopt},
      {"trailing slash", "a/", std::nullopt},
      {"trailing backslash", "a\\", std::nullopt},
      {"dot", ".", std::nullopt},
      {"dot dot", "..", std::nullopt},
      {"dot dot after folder", "a/..", std::nullopt},
      {"dot dot after backslash", "a\\..", std::nullopt},
      {"nul inside", "a\0b.png"sv, std::nullopt},
      {"line feed", "a\nb.png", std::nullopt},
      {"carriage return", "a\rb.png", std::nullopt},
      {"tab", "a\tb.png", std::nullopt},
      {"delete", "a\x7f.png", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = safe_file_name(c.name);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.label;
      EXPECT_EQ(*got, *c.expected) << c.label;
    } else {
      EXPECT_FALSE(got.has_value()) << c.label << ": " << got.value_or("");
    }
  }
}

}  // namespace
}  // namespace ostrel
