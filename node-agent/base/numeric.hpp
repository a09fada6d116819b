#pragma once

#include <cmath>

namespace ostrel {

// round(x * 10^n) / 10^n on doubles, halves away from zero: the one rounding rule for
// progress times, GPU seconds, percentages and speed samples.
inline double round_to(double x, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

}  // namespace ostrel
