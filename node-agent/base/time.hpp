#pragma once
// Time stamps: RFC 3339 in UTC with exactly three fraction digits and "Z", the one form used
// on the wire and on disk.

#include <chrono>
#include <string>

namespace ostrel {

using SystemTime = std::chrono::system_clock::time_point;

// Milliseconds are truncated, never rounded; times before 1970 are written as they are.
std::string format_rfc3339(SystemTime time);

std::string now_rfc3339();

}  // namespace ostrel
