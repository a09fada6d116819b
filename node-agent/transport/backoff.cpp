#include "transport/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

}  // namespace ostrel
