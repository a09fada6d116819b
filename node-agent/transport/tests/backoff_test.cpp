#include "transport/backoff.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DelayTable) {
  const Backoff agent;  // base 2.0, initial 1 s, max 60 s
  Backoff tiny;
  tiny.initial = 1ms;
  Backoff fractional;
  fractional.base = 1.5;
  fractional.initial = 300ms;
  Backoff broken;
  broken.base = std::numeric_limits<double>::quiet_NaN();
  Backoff endless;
  endless.max = std::chrono::nanoseconds::max();
  endless.initial = std::chrono::hours(1'000'000);

  struct Case {
    const char* name;
    Backoff backoff;
    std::uint32_t attempt;
    std::chrono::nanoseconds delay;
  };
  const Case cases[] = {
      {"agent, attempt 0", agent, 0, 1s},
      {"agent, attempt 1", agent, 1, 2s},
      {"agent, attempt 2", agent, 2, 4s},
      {"agent, attempt 3", agent, 3, 8s},
      {"agent, attempt 4", agent, 4, 16s},
      {"agent, attempt 5", agent, 5, 32s},
      {"agent, attempt 6 reaches the maximum", agent, 6, 60s},
      {"agent, attempt 30", agent, 30, 60s},
      {"agent, the largest attempt", agent, 4'000'000'000u, 60s},
      {"below the floor", tiny, 0, 100ms},
      {"floor passed after growth", tiny, 7, 128ms},
      {"fractional factor", fractional, 2, 675ms},
      {"a NaN factor stays within the bounds", broken, 3, 60s},
      {"too long for the clock saturates", endless, 30, std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.backoff.delay(c.attempt), c.delay) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
