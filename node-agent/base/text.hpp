#pragma once
// Text helpers shared by every component: UTF-8 checks and repair, and the debug form of
// optional values that log lines use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal subpart of an ill-formed sequence with one U+FFFD: a start of a
// character cut short ("E2 82" before ASCII) becomes one, every byte that cannot begin a
// character (a stray continuation byte, C0, F5) one each. Valid input comes back unchanged.
std::string repair_utf8(std::string_view bytes);

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

// None, or Some("text"): how log lines show an optional text.
std::string debug_optional(const std::optional<std::string>& value);

// The first `limit` characters (Unicode scalar values, not bytes) of valid UTF-8 text, so a
// cut never splits a character; shorter text comes back whole.
std::string_view first_chars(std::string_view text, std::size_t limit);

// A copy with the ASCII letters A to Z lowered; every other byte, non-ASCII letters included,
// stays as it is, whatever the process's locale says.
std::string ascii_lower(std::string_view text);

// Whether two texts are equal once their ASCII letters are lowered (HTTP methods, header names).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether text begins with prefix, ASCII letters compared as by equals_ignoring_ascii_case.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// Leading and trailing ASCII white space removed.
std::string_view trim(std::string_view text);

// Leading and trailing Unicode white space (the White_Space property: the ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) removed, for texts
// that people type into a page. The trim stops at an ill-formed sequence.
std::string_view trim_white_space(std::string_view text);

// The lines of a tool's output or a kernel file: split at "\n", a "\r" before it dropped (tools
// on Windows end lines with both). A final line break ends the last line instead of starting an
// empty one, so "a\n" is one line and "" none; empty lines inside the text are kept.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace ostrel
