#include "idle/tool_output.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/text.hpp"

namespace ostrel {
namespace {

// The value after "HIDIdleTime" and its "=" on one line, in nanoseconds.
std::optional<double> idle_nanoseconds(std::string_view line) {
  auto key = line.find("HIDIdleTime");
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view after = line.substr(key + std::string_view("HIDIdleTime").size());
  auto equals = after.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view value = trim(after.substr(equals + 1));
  while (value.ends_with(';')) value.remove_suffix(1);
  value = trim(value);
  if (value.empty()) return std::nullopt;
  // strtod, unlike from_chars, takes the same forms on every standard library; it needs the
  // whole value consumed to count as a number.
  std::string copy(value);
  char* end = nullptr;
  double number = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return number;
}

}  // namespace

std::optional<double> parse_hid_idle_time(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (auto ns = idle_nanoseconds(line)) return *ns / 1e9;
  }
  return std::nullopt;
}

bool parse_truthy(std::string_view text) {
  std::string word = ascii_lower(trim(text));
  return word == "1" || word == "yes" || word == "true";
}

bool reports_battery_power(std::string_view text) {
  return text.find("Battery Power") != std::string_view::npos;
}

std::uint64_t whole_seconds(double seconds) {
  if (!(seconds > 0.0)) return 0;  // negative, zero and NaN
  // 2^64 is exact as a double; everything below it converts without overflow.
  constexpr double kLimit = 18446744073709551616.0;
  if (seconds >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace ostrel
