#pragma once
// The project's JSON layer: nlohmann's value type for building and reading, and our own writer,
// because the wire wants a float layout and key order that the library's dump does not give.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel {

// Objects are std::map, so keys always come out in ascending byte order, at every depth.
using Json = nlohmann::json;

// Objects keep the order their keys were put in: for files whose layout lists members in an
// order of their own rather than byte order. Only ever written; everything read is a Json.
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects the reader accepts; frames and replies come from
// outside, and a hostile one must not be able to exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonError {
  std::string text;  // the reader's description, with line and column
  const std::string& message() const { return text; }
};

// Reads one JSON document. Duplicate keys keep the last value.
std::expected<Json, JsonError> parse_json(std::string_view text);

// Writes a value on one line, no blanks between tokens.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Writes a value with a two-space indent, one member or element per line, ": " after keys.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// The shortest text that reads back as the same double: plain notation with at least one
// fraction digit for magnitudes in [1e-5, 1e16), exponent form outside, "null" when not finite.
std::string format_f64(double value);

}  // namespace ostrel
