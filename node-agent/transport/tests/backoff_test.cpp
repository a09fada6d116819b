#include "transport/backoff.hpp"

#include <cstdint>
#include <limits>
#include <string>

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

TEST(Backoff, ReconnectNoticeReadsTheDelayInWholeSteps) {
  const Backoff agent;
  Backoff fractional;
  fractional.base = 1.5;
  fractional.initial = 300ms;

  struct Case {
    const char* name;
    std::chrono::nanoseconds delay;
    std::uint32_t count;
    std::string text;
  };
  const Case cases[] = {
      {"first step", agent.delay(0), 1, "1 秒后重连（第 1 次）"},
      {"a step on the way", agent.delay(4), 5, "16 秒后重连（第 5 次）"},
      {"the cap", agent.delay(6), 7, "60 秒后重连（第 7 次）"},
      {"the cap long after", agent.delay(30), 31, "60 秒后重连（第 31 次）"},
      {"the floor", Backoff{.initial = 1ms}.delay(0), 1, "0.1 秒后重连（第 1 次）"},
      {"a fraction", fractional.delay(2), 3, "0.675 秒后重连（第 3 次）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconnect_notice(c.delay, c.count), c.text) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
