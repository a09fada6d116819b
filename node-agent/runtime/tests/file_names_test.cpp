/*
 * Checks the file name rules that hold on every platform: a path is reduced to what follows its
 * last separator, and that rest is either returned unchanged or refused.
 */
#include "runtime/file_names.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/tests/file_name_cases.hpp"

namespace ostrel {
namespace {


TEST(SafeFileName, ReducesToTheLastComponentOrRefuses) {
  using namespace std::string_view_literals;
  // Both slash kinds separate, and the judgement falls on what is left after the cut: "a/C:x"
  // leaves "C:x", which is refused for its drive prefix, and "a/" leaves no name. The sv suffix
  // keeps the bytes behind the embedded NUL; as a plain C string that case would shrink to "a".
  const NameCase cases[] = {
      {"plain name", "cat.png", "cat.png"},
      {"unicode name", "猫 1.png", "猫 1.png"},
      {"parent traversal", "../x.png", "x.png"},
      {"deep traversal", "../../../etc/passwd", "passwd"},
      {"absolute unix path", "/etc/passwd", "passwd"},
      {"backslash folder", "a\\b.png", "b.png"},
      {"windows path", "C:\\Windows\\win.ini", "win.ini"},
      {"mixed separators", "a/b\\c.png", "c.png"},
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
  check_names(cases);
}

}  // namespace
}  // namespace ostrel
