#pragma once
// The project's JSON layer: nlohmann's value type for building and reading, and our own writer,
// because the wire wants a float layout and key order that the library's dump does not give.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Which keys a strict read refuses to meet twice within one object. The reader above keeps the
// last of repeated keys and the value cannot show that they were there, so a format that must
// not be read two ways checks the text itself. A format may tolerate repeats outside its own
// fields, hence the limits.
struct UniqueKeys {
  bool top_level_only = false;     // only in the document's own object (none when it is an array)
  std::vector<std::string> names;  // only these names; empty: every name

  // Every key of every object, at any depth.
  static UniqueKeys everywhere() { return {}; }
  // The given names, in the document's own object only.
  static UniqueKeys top_level(std::vector<std::string> names) { return {true, std::move(names)}; }
};

// Reads one JSON document as parse_json does, then refuses it when a key repeats against the
// rule: "duplicate key `name`". A document it accepts reads as the same value.
std::expected<Json, JsonError> parse_json(std::string_view text, const UniqueKeys& unique);

// Writes a value on one line, no blanks between tokens.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Writes a value with a two-space indent, one member or element per line, ": " after keys.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// The shortest text that reads back as the same double: plain notation with at least one
// fraction digit for magnitudes in [1e-5, 1e16), exponent form outside, "null" when not finite.
std::string format_f64(double value);

// None, or Some(x) with the number as format_f64 writes it: how log lines show an optional number.
std::string debug_optional_number(const std::optional<double>& value);

// The member under key when value is an object that has one; nothing for any other value.
const Json* member(const Json& value, std::string_view key);

}  // namespace ostrel
