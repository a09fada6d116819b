/*
 * Reads JSON scalars into typed members for the field tables and words the errors for refused
 * values. Each reader tests the stored JSON type before extracting, so a value of the wrong kind
 * comes back as a DecodeError and is not converted. The unsigned kinds share read_unsigned, which
 * takes their limit and name as arguments. The type and value errors describe what was found
 * through found_value_text, which keeps their wording alike.
 */
#include "base/codec.hpp"

#include "base/text.hpp"

namespace ostrel {

std::string found_value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_f64(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    // Containers are named by kind alone, so an error's length does not grow with their contents.
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
  }
  return "null";
}

DecodeError DecodeError::invalid_type(const Json& found, std::string_view expected) {
  return {"invalid type: " + found_value_text(found) + ", expected " + std::string(expected)};
}

DecodeError DecodeError::invalid_value(const Json& found, std::string_view expected) {
  return {"invalid value: " + found_value_text(found) + ", expected " + std::string(expected)};
}

DecodeError DecodeError::missing_field(std::string_view key) { return {"missing field `" + std::string(key) + "`"}; }

// Serves both directions: decode_record calls it for an array too short for its fields and for one
// with elements left over.
DecodeError DecodeError::invalid_length(std::size_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

Decoded<std::string> FieldKind<std::string>::read(const Json& value) {
  if (!value.is_string()) return std::unexpected(DecodeError::invalid_type(value, "a string"));
  return value.get<std::string>();
}

Decoded<bool> FieldKind<bool>::read(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(DecodeError::invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Decoded<double> FieldKind<double>::read(const Json& value) {
  // Integers are taken too, converted to the nearest double.
  if (!value.is_number()) return std::unexpected(DecodeError::invalid_type(value, "f64"));
  // Above 2^53 neighbouring integers can merge: 9007199254740993 is read as 9007199254740992.
  return value.get<double>();
}

Decoded<float> FieldKind<float>::read(const Json& value) {
  // Narrowed to the nearest float, as the member would hold it had it been set in code.
  if (!value.is_number()) return std::unexpected(DecodeError::invalid_type(value, "f32"));
  return static_cast<float>(value.get<double>());
}

Decoded<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
  // A float is the wrong kind even when it is whole (3.0, 1e3); only integers pass.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    // With max 65535, a stored 65536 is the right kind but out of range, so the error is an
    // invalid value, not an invalid type.
    if (n > max) return std::unexpected(DecodeError::invalid_value(value, expected));
    return n;
  }
  if (value.is_number_integer()) {
    // Signed storage: negative from the reader, or any integer built in code.
    auto n = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 18446744073709551615, which a u64 limit
    // lets through.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(DecodeError::invalid_value(value, expected));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(DecodeError::invalid_type(value, expected));
}

namespace codec_detail {

std::string record_text(std::string_view name) { return "struct " + std::string(name); }

// decode_record passes the size of the whole table, so trailing defaulted fields count here
// although an array may omit them.
std::string record_array_text(std::string_view name, std::size_t fields) {
  return record_text(name) + " with " + std::to_string(fields) + " elements";
}

}  // namespace codec_detail
}  // namespace ostrel
