#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include "base/text.hpp"

namespace ostrel {
namespace {

// Counts nesting before the real parse; strings are skipped so brackets inside them don't count.
bool nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

// The library's text without its "[json.exception...] " prefix. The text quotes the bytes last
// read, raw, so a frame's invalid UTF-8 would reach the log lines; it is repaired here.
std::string reader_error_text(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return repair_utf8(what);
}

void write_string(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Text that reaches the writer should already be valid UTF-8; repair it anyway so that
  // nothing invalid ever goes on the wire or to disk.
  std::string repaired;
  if (!is_valid_utf8(raw)) {
    repaired = repair_utf8(raw);
    raw = repaired;
  }
  out.push_back('"');
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Follows the reader through the text and stops at the first key its object already has. Builds
// nothing; the depth counts arrays too, so that the document's own object is depth 1.
class RepeatedKeyFinder {
 public:
  explicit RepeatedKeyFinder(const UniqueKeys& unique) : unique_(unique) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    ++depth_;
    objects_.emplace_back();
    return true;
  }
  bool key(Json::string_t& name) {
    if (unique_.top_level_only && depth_ != 1) return true;
    if (!unique_.names.empty() && std::find(unique_.names.begin(), unique_.names.end(), name) == unique_.names.end()) {
      return true;
    }
    if (objects_.back().insert(name).second) return true;
    repeated_ = name;
    return false;
  }
  bool end_object() {
    --depth_;
    objects_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The key met twice, once the walk has stopped on it.
  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  const UniqueKeys& unique_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> objects_;  // the keys seen so far in each open object
  std::optional<std::string> repeated_;
};

template <class Int>
void write_integer(std::string& out, Int value) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  (void)ec;  // 24 characters hold every 64-bit integer
  out.append(buf.data(), end);
}

void newline(std::string& out, int indent, int level) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// The same writer for both object kinds: a sorted Json comes out in byte order, an OrderedJson
// in the order its keys were put in.
template <class AnyJson>
void write_value(std::string& out, const AnyJson& value, int indent, int level) {
  using Type = typename AnyJson::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary: out += "null"; break;
    case Type::boolean: out += value.template get<bool>() ? "true" : "false"; break;
    case Type::number_integer: write_integer(out, value.template get<std::int64_t>()); break;
    case Type::number_unsigned: write_integer(out, value.template get<std::uint64_t>()); break;
    case Type::number_float: out += format_f64(value.template get<double>()); break;
    case Type::string: write_string(out, value.template get_ref<const std::string&>()); break;
    case Type::array: {
      if (value.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, level + 1);
        write_value(out, element, indent, level + 1);
      }
      newline(out, indent, level);
      out.push_back(']');
      break;
    }
    case Type::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, level + 1);
        write_string(out, key);
        out += indent < 0 ? ":" : ": ";
        write_value(out, member, indent, level + 1);
      }
      newline(out, indent, level);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text) {
  if (!nesting_within_limit(text)) {
    return std::unexpected(JsonError{"nesting deeper than 128 levels"});
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return std::unexpected(JsonError{reader_error_text(e.what())});
  }
}

std::expected<Json, JsonError> parse_json(std::string_view text, const UniqueKeys& unique) {
  auto value = parse_json(text);  // the depth limit and the reader's own errors come first
  if (!value) return value;
  RepeatedKeyFinder finder(unique);
  // The text has just been read whole, so the walk stops only at a repeated key.
  if (!Json::sax_parse(text, &finder) && finder.repeated()) {
    return std::unexpected(JsonError{"duplicate key `" + *finder.repeated() + "`"});
  }
  return value;
}

std::string to_compact(const Json& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}

std::string to_compact(const OrderedJson& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}

std::string to_pretty(const Json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

std::string to_pretty(const OrderedJson& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

std::string format_f64(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  auto n = static_cast<int>(digits.size());

  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      if (n <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
      } else {
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits.front());
  if (n > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out += std::to_string(exponent);
  return out;
}

std::string debug_optional_number(const std::optional<double>& value) {
  if (!value) return "None";
  return "Some(" + format_f64(*value) + ")";
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

}  // namespace ostrel
