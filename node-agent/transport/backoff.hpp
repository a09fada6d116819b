#pragma once
// The pause before reconnecting to the hub, growing with every ended session, and the text
// that announces it.

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrel {

struct Backoff {
  double base = 2.0;                                     // growth factor per attempt
  std::chrono::nanoseconds initial = std::chrono::seconds(1);  // delay of attempt 0
  std::chrono::nanoseconds max = std::chrono::seconds(60);     // upper bound of the delay

  // initial × base^min(attempt, 30), at most max and at least 0.1 s, to the nanosecond.
  std::chrono::nanoseconds delay(std::uint32_t attempt) const;
};

// The text of the log line before a reconnect: the delay in seconds as the shortest text of a
// 32-bit float ("60", "0.1"), and the count of ended sessions.
std::string reconnect_notice(std::chrono::nanoseconds delay, std::uint32_t reconnect_count);

}  // namespace ostrel
