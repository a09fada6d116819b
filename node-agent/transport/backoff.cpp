#include "transport/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace ostrel {
namespace {

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::chrono::nanoseconds Backoff::delay(std::uint32_t attempt) const {
  const auto k = std::min<std::uint32_t>(attempt, 30);
  double d = seconds_of(initial) * std::pow(base, static_cast<double>(k));
  // fmin and fmax pass over a NaN, so a broken factor still gives a delay within the bounds.
  d = std::fmin(d, seconds_of(max));
  d = std::fmax(d, 0.1);
  const double ns = std::round(d * 1e9);
  constexpr auto kLongest = std::chrono::nanoseconds::max();
  if (ns >= static_cast<double>(kLongest.count())) return kLongest;
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

std::string reconnect_notice(std::chrono::nanoseconds delay, std::uint32_t reconnect_count) {
  // Narrowed from the seconds in double: a float count of nanoseconds cannot hold 60e9 exactly,
  // and its quotient would read 60.000004 at the cap.
  const auto seconds = static_cast<float>(seconds_of(delay));
  return fmt::format("{} 秒后重连（第 {} 次）", seconds, reconnect_count);
}

}  // namespace ostrel
