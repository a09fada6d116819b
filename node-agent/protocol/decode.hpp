#pragma once
// Reading typed records out of parsed JSON: one table-driven mechanism for every record the
// agent reads (hub frames, stored records, settings files).
//
// A record is described by a table of fields, one descriptor per member, in declaration order:
//
//   Decoded<TaskCancel> TaskCancel::from_json(const Json& value) {
//     static constexpr std::array fields{
//         field<&TaskCancel::task_id>("task_id"),
//         field<&TaskCancel::reason>("reason"),
//         field<&TaskCancel::grace_seconds>("grace_seconds"),
//     };
//     return decode_record(value, "TaskCancel", fields);
//   }
//
// The member's type gives the field's kind and whether it is required: a std::optional member
// is optional, any other member is required. Kinds (see FieldKind below): std::string (text),
// bool, unsigned integers (u16, u32, u64), double (f64), Json (any value, null included),
// std::vector<X> (a list of X), and any record type with a static from_json returning
// Decoded<T> (a nested record, itself decoded by its own table).
//
// decode_record reads a record in one of two forms:
// - object form: members are visited in the object's key order (byte order, since our objects
//   are sorted maps); a key that equals a field's key byte for byte is read as that field, every
//   other key is skipped with its value unexamined; null in an optional field leaves it absent.
//   The first refused value ends decoding; only then are required fields checked, in
//   declaration order, the first absent one giving "missing field `key`".
// - array form: exactly one element per field, in declaration order, null standing for an
//   absent optional field.
// Any other value is refused as "invalid type: ..., expected struct Name". Nothing is defaulted:
// an absent optional stays absent, and defaults are the business of the code using the record.
//
// Limits of the mechanism: a key written twice in the text cannot be seen here (the reader keeps
// the last value); a reader that must refuse repeated keys checks the text itself.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace ostrel {

// Why a record was refused, in the decoder's own wording.
struct DecodeError {
  std::string text;

  const std::string& message() const { return text; }

  // "invalid type: string \"30\", expected u64"
  static DecodeError invalid_type(const Json& found, std::string_view expected);
  // "invalid value: integer `-1`, expected u64": a number of the right kind, out of range
  static DecodeError invalid_value(const Json& found, std::string_view expected);
  // "missing field `task_id`"
  static DecodeError missing_field(std::string_view key);
  // "invalid length 1, expected struct TaskCancel with 3 elements"
  static DecodeError invalid_length(std::size_t length, std::string_view expected);

  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// How a found value is named in an error: null, boolean `true`, integer `7`,
// floating point `2.5`, string "text", sequence, map.
std::string found_value_text(const Json& value);

// How one field value of type T is read: a static read(const Json&) giving Decoded<T>.
template <class T>
struct FieldKind;

template <>
struct FieldKind<std::string> {
  static Decoded<std::string> read(const Json& value);
};

template <>
struct FieldKind<bool> {
  static Decoded<bool> read(const Json& value);
};

template <>
struct FieldKind<double> {
  static Decoded<double> read(const Json& value);
};

template <>
struct FieldKind<Json> {
  static Decoded<Json> read(const Json& value) { return value; }
};

// Reads a non-negative integer no greater than max; expected is the kind's name ("u32").
Decoded<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view expected);

template <class T>
  requires std::unsigned_integral<T> && (!std::same_as<T, bool>)
struct FieldKind<T> {
  static Decoded<T> read(const Json& value) {
    static const std::string expected = "u" + std::to_string(std::numeric_limits<T>::digits);
    auto n = read_unsigned(value, std::numeric_limits<T>::max(), expected);
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<T>(*n);
  }
};

template <class T>
struct FieldKind<std::vector<T>> {
  static Decoded<std::vector<T>> read(const Json& value) {
    if (!value.is_array()) return std::unexpected(DecodeError::invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = FieldKind<T>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <class T>
concept DecodableRecord = requires(const Json& value) {
  { T::from_json(value) } -> std::same_as<Decoded<T>>;
};

template <DecodableRecord T>
struct FieldKind<T> {
  static Decoded<T> read(const Json& value) { return T::from_json(value); }
};

// One entry of a record's field table.
template <class Record>
struct Field {
  std::string_view key;
  bool required;
  // Reads a value into its member. Never called with null for an optional field.
  std::expected<void, DecodeError> (*read)(const Json& value, Record& record);
};

namespace decode_detail {

template <class Pointer>
struct MemberOf;

template <class Record, class Value>
struct MemberOf<Value Record::*> {
  using RecordType = Record;
  using ValueType = Value;
};

template <class Value>
struct Presence {
  static constexpr bool optional = false;
  using Stored = Value;
};

template <class Value>
struct Presence<std::optional<Value>> {
  static constexpr bool optional = true;
  using Stored = Value;
};

// "struct Name" and "struct Name with N elements", the record's expected-texts.
std::string record_text(std::string_view name);
std::string record_array_text(std::string_view name, std::size_t fields);

}  // namespace decode_detail

// The descriptor of the member that Member points to (&Record::name), read under key.
template <auto Member>
constexpr auto field(std::string_view key) {
  using Traits = decode_detail::MemberOf<decltype(Member)>;
  using Record = typename Traits::RecordType;
  using Presence = decode_detail::Presence<typename Traits::ValueType>;
  return Field<Record>{
      key, !Presence::optional, [](const Json& value, Record& record) -> std::expected<void, DecodeError> {
        auto read = FieldKind<typename Presence::Stored>::read(value);
        if (!read) return std::unexpected(std::move(read.error()));
        record.*Member = std::move(*read);
        return {};
      }};
}

// Reads a record by its field table; name is the record's type name ("HubAck"), used in the
// expected-texts of its errors. The record type must be default-constructible.
template <class Record, std::size_t N>
Decoded<Record> decode_record(const Json& value, std::string_view name, const std::array<Field<Record>, N>& fields) {
  Record record{};
  auto read_field = [&](const Field<Record>& f, const Json& member) -> std::expected<bool, DecodeError> {
    if (member.is_null() && !f.required) return false;  // null stands for absent
    if (auto done = f.read(member, record); !done) return std::unexpected(std::move(done.error()));
    return true;
  };

  if (value.is_object()) {
    std::array<bool, N> present{};
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        auto read = read_field(fields[i], member);
        if (!read) return std::unexpected(std::move(read.error()));
        present[i] = *read;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !present[i]) return std::unexpected(DecodeError::missing_field(fields[i].key));
    }
    return record;
  }

  if (value.is_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= value.size()) {
        return std::unexpected(DecodeError::invalid_length(i, decode_detail::record_array_text(name, N)));
      }
      if (auto read = read_field(fields[i], value[i]); !read) return std::unexpected(std::move(read.error()));
    }
    if (value.size() > N) return std::unexpected(DecodeError::invalid_length(value.size(), "fewer elements in array"));
    return record;
  }

  return std::unexpected(DecodeError::invalid_type(value, decode_detail::record_text(name)));
}

}  // namespace ostrel
