#pragma once
// Readers of the macOS host tools' output (ioreg, pmset, osascript). Pure text functions, so
// they are built and tested on every platform.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel {

// The first line with "HIDIdleTime", then "=", then a decimal number of nanoseconds (blanks
// and trailing ";" allowed), in seconds. Lines where any step fails are skipped.
std::optional<double> parse_hid_idle_time(std::string_view text);

// "1", "yes" or "true" in any ASCII case, with white space around.
bool parse_truthy(std::string_view text);

// pmset's power source line names the battery with exactly these words.
bool reports_battery_power(std::string_view text);

// Truncates toward zero and saturates: negative or NaN gives 0, 2^64 and above the largest value.
std::uint64_t whole_seconds(double seconds);

}  // namespace ostrel
