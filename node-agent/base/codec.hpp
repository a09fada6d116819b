#pragma once
// Typed records and their JSON forms: one table-driven mechanism for every record the agent reads
// or writes (hub frames both ways, stored results, state files). A record describes its members
// once, in a table of fields in declaration order, and that one table serves both directions, so
// each key is spelled in one place:
//
//   struct TaskCancel {
//     std::string task_id;
//     std::optional<std::string> reason;
//     std::optional<std::uint64_t> grace_seconds;
//
//     static const FieldTable<TaskCancel>& fields();
//   };
//
//   const FieldTable<TaskCancel>& TaskCancel::fields() {
//     static const FieldTable<TaskCancel> table{
//         "TaskCancel",
//         field<&TaskCancel::task_id>("task_id"),
//         field<&TaskCancel::reason>("reason"),
//         field<&TaskCancel::grace_seconds>("grace_seconds"),
//     };
//     return table;
//   }
//
//   decode_record(value, TaskCancel::fields())  -> Decoded<TaskCancel>
//   encode_record(cancel, TaskCancel::fields()) -> Json
//
// The member's type gives the field's kind and whether it may be absent: a std::optional member
// may be, any other member is required, unless the table says field_or_default (below). Kinds
// (see FieldKind): std::string (text), bool, unsigned integers (u16, u32, u64), double (f64),
// float (f32, written widened to double), Json (any value, null included), std::vector<X> (a list
// of X), std::map<std::string, X> (a map of X), and any record with its own fields() table (a
// nested record, read and written by that table; read through the record's from_json where it
// has one).
//
// decode_record reads a record in one of two forms:
// - object form: members are visited in the object's key order (byte order, since our objects
//   are sorted maps); a key that equals a field's key byte for byte is read as that field, every
//   other key is skipped with its value unexamined; null in a std::optional field leaves it
//   absent. The first refused value ends decoding; only then are required fields checked, in
//   declaration order, the first absent one giving "missing field `key`".
// - array form: one element per field, in declaration order, null standing for an absent
//   std::optional field; only trailing field_or_default fields may be left out.
// Any other value is refused as "invalid type: ..., expected struct Name". Nothing is defaulted
// unless the table says so: an absent optional stays absent, and defaults are the business of
// the code using the record.
//
// encode_record writes an object with one key per field: an absent std::optional member writes
// no key, a Json member is written as it is, a list or map even when empty. Into Json, whose
// objects are sorted maps, keys come out in byte order at every depth; into OrderedJson they come
// out in declaration order, nested records too, for a file laid out in an order of its own.
//
// Limits of the mechanism: a key written twice in the text cannot be seen here (the reader keeps
// the last value); a format that must refuse repeated keys parses with parse_json's UniqueKeys.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

// The two JSON types a record can be written into.
template <class J>
concept JsonType = std::same_as<J, Json> || std::same_as<J, OrderedJson>;

template <class Record>
struct FieldTable;

template <class Record>
Decoded<Record> decode_record(const Json& value, const FieldTable<Record>& table);

template <JsonType J = Json, class Record>
J encode_record(const Record& record, const FieldTable<Record>& table);

// How one field value of type T is read and written: a static read(const Json&) giving
// Decoded<T>, and a static write<J>(const T&) giving its JSON value.
template <class T>
struct FieldKind;

template <>
struct FieldKind<std::string> {
  static Decoded<std::string> read(const Json& value);
  template <JsonType J>
  static J write(const std::string& value) {
    return J(value);
  }
};

template <>
struct FieldKind<bool> {
  static Decoded<bool> read(const Json& value);
  template <JsonType J>
  static J write(bool value) {
    return J(value);
  }
};

template <>
struct FieldKind<double> {
  static Decoded<double> read(const Json& value);
  template <JsonType J>
  static J write(double value) {
    return J(value);
  }
};

// A single-precision member goes on the wire widened to double: 0.3f is written
// 0.30000001192092896, the double it really holds.
template <>
struct FieldKind<float> {
  static Decoded<float> read(const Json& value);
  template <JsonType J>
  static J write(float value) {
    return J(static_cast<double>(value));
  }
};

template <>
struct FieldKind<Json> {
  static Decoded<Json> read(const Json& value) { return value; }
  template <JsonType J>
  static J write(const Json& value) {
    return J(value);
  }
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
  template <JsonType J>
  static J write(T value) {
    return J(value);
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
  template <JsonType J>
  static J write(const std::vector<T>& items) {
    J out = J::array();
    for (const auto& item : items) out.push_back(FieldKind<T>::template write<J>(item));
    return out;
  }
};

template <class T>
struct FieldKind<std::map<std::string, T>> {
  static Decoded<std::map<std::string, T>> read(const Json& value) {
    if (!value.is_object()) return std::unexpected(DecodeError::invalid_type(value, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, member] : value.items()) {
      auto item = FieldKind<T>::read(member);
      if (!item) return std::unexpected(std::move(item.error()));
      out.emplace(key, std::move(*item));
    }
    return out;
  }
  template <JsonType J>
  static J write(const std::map<std::string, T>& items) {
    J out = J::object();
    for (const auto& [key, item] : items) out[key] = FieldKind<T>::template write<J>(item);
    return out;
  }
};

// A record described by its own table.
template <class T>
concept TabledRecord = requires {
  { T::fields() } -> std::same_as<const FieldTable<T>&>;
};

// A record with a reader of its own, which may check more than its table does.
template <class T>
concept DecodableRecord = requires(const Json& value) {
  { T::from_json(value) } -> std::same_as<Decoded<T>>;
};

template <TabledRecord T>
struct FieldKind<T> {
  static Decoded<T> read(const Json& value) {
    if constexpr (DecodableRecord<T>) {
      return T::from_json(value);
    } else {
      return decode_record(value, T::fields());
    }
  }
  template <JsonType J>
  static J write(const T& record) {
    return encode_record<J>(record, T::fields());
  }
};

// When a field may be absent from the text.
enum class Presence {
  required,   // its key, or its array element, must be there
  optional,   // a std::optional member: the key may be missing, the array element must be there
  defaulted,  // the key, or a trailing array element, may be missing; the member keeps its default
};

// One entry of a record's field table.
template <class Record>
struct Field {
  template <class J>
  using Writer = void (*)(const Record& record, std::string_view key, J& object);

  std::string_view key;
  Presence presence;
  // Reads a value into its member; null in a std::optional member leaves it absent.
  std::expected<void, DecodeError> (*read)(const Json& value, Record& record);
  // Put the member under key into an object, one writer per JSON type; an absent std::optional
  // member puts nothing.
  std::tuple<Writer<Json>, Writer<OrderedJson>> writers;

  template <JsonType J>
  void write(const Record& record, J& object) const {
    std::get<Writer<J>>(writers)(record, key, object);
  }
};

// A record's fields in declaration order, and the record's type name ("HubAck") for the
// expected-texts of its errors. Built once, in the record's static fields():
//   static const FieldTable<HubAck> table{"HubAck", field<&HubAck::node_id>("node_id"), ...};
template <class Record>
struct FieldTable {
  std::string_view name;
  std::vector<Field<Record>> fields;

  template <std::same_as<Field<Record>>... Fields>
  explicit FieldTable(std::string_view record_name, Fields... list) : name(record_name), fields{list...} {}

  // The keys in declaration order, e.g. the names a strict read keeps unique.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.emplace_back(f.key);
    return out;
  }
};

namespace codec_detail {

template <class Pointer>
struct MemberOf;

template <class Record, class Value>
struct MemberOf<Value Record::*> {
  using RecordType = Record;
  using ValueType = Value;
};

template <class Value>
struct Optionality {
  static constexpr bool optional = false;
  using Stored = Value;
};

template <class Value>
struct Optionality<std::optional<Value>> {
  static constexpr bool optional = true;
  using Stored = Value;
};

// The reader and writers of the member that Member points to (&Record::name).
template <auto Member>
struct MemberCodec {
  using Record = typename MemberOf<decltype(Member)>::RecordType;
  using Value = typename MemberOf<decltype(Member)>::ValueType;
  static constexpr bool optional = Optionality<Value>::optional;
  using Kind = FieldKind<typename Optionality<Value>::Stored>;

  static std::expected<void, DecodeError> read(const Json& value, Record& record) {
    if constexpr (optional) {
      if (value.is_null()) return {};  // null stands for absent
    }
    auto read = Kind::read(value);
    if (!read) return std::unexpected(std::move(read.error()));
    record.*Member = std::move(*read);
    return {};
  }

  template <JsonType J>
  static void write(const Record& record, std::string_view key, J& object) {
    const Value& member = record.*Member;
    if constexpr (optional) {
      if (member) object[std::string(key)] = Kind::template write<J>(*member);
    } else {
      object[std::string(key)] = Kind::template write<J>(member);
    }
  }

  static constexpr Field<Record> make(std::string_view key, Presence presence) {
    return {key, presence, &read, {&write<Json>, &write<OrderedJson>}};
  }
};

// "struct Name" and "struct Name with N elements", the record's expected-texts.
std::string record_text(std::string_view name);
std::string record_array_text(std::string_view name, std::size_t fields);

}  // namespace codec_detail

// The descriptor of the member that Member points to (&Record::name), under key: required, or
// optional for a std::optional member.
template <auto Member>
constexpr auto field(std::string_view key) {
  using Codec = codec_detail::MemberCodec<Member>;
  return Codec::make(key, Codec::optional ? Presence::optional : Presence::required);
}

// The same for a member that may be left out of the text, in either form, keeping the value the
// record's own initialiser gives it. Null is still read by the member's kind: absent for a
// std::optional member, refused for a list.
template <auto Member>
constexpr auto field_or_default(std::string_view key) {
  return codec_detail::MemberCodec<Member>::make(key, Presence::defaulted);
}

// Reads a record by its field table. The record type must be default-constructible.
template <class Record>
Decoded<Record> decode_record(const Json& value, const FieldTable<Record>& table) {
  const auto& fields = table.fields;
  Record record{};

  if (value.is_object()) {
    std::vector<bool> present(fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (auto read = fields[i].read(member, record); !read) return std::unexpected(std::move(read.error()));
        present[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::required && !present[i]) {
        return std::unexpected(DecodeError::missing_field(fields[i].key));
      }
    }
    return record;
  }

  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        if (fields[i].presence == Presence::defaulted) continue;
        return std::unexpected(
            DecodeError::invalid_length(value.size(), codec_detail::record_array_text(table.name, fields.size())));
      }
      if (auto read = fields[i].read(value[i], record); !read) return std::unexpected(std::move(read.error()));
    }
    if (value.size() > fields.size()) {
      return std::unexpected(DecodeError::invalid_length(value.size(), "fewer elements in array"));
    }
    return record;
  }

  return std::unexpected(DecodeError::invalid_type(value, codec_detail::record_text(table.name)));
}

// Writes a record by its field table as a JSON object of type J.
template <JsonType J, class Record>
J encode_record(const Record& record, const FieldTable<Record>& table) {
  J out = J::object();
  for (const auto& f : table.fields) f.write(record, out);
  return out;
}

}  // namespace ostrel
