#pragma once
// The table form of the safe-file-name tests, shared by the portable cases and each
// platform's own.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/file_names.hpp"

namespace ostrel {

struct NameCase {
  std::string_view label;
  std::string_view name;
  std::optional<std::string_view> expected;  // nothing: refused
};

inline void check_names(std::span<const NameCase> cases) {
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

}  // namespace ostrel
