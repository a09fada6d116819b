#include "base/wake.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/fixtures/async_runtime.hpp"

namespace ostrel {
namespace {

namespace asio = boost::asio;
using testing::AsyncRuntime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only a lost wake-up keeps a wait without deadline going this long.
constexpr auto kGuard = 30s;

TEST(WakeFlag, WaitUntilGivesTheFlagOrTheDeadline) {
  AsyncRuntime runtime;
  struct Case {
    const char* name;
    bool raised_before;
    Clock::duration wait;
    bool expected;
  };
  const Case cases[] = {
      {"raised already, no deadline", true, Clock::duration::max(), true},
      {"raised already, deadline passed", true, -1s, true},
      {"lowered, deadline passed", false, -1s, false},
      {"lowered, deadline soon", false, 10ms, false},
  };
  for (const auto& c : cases) {
    WakeFlag flag;
    if (c.raised_before) flag.raise();
    auto deadline = c.wait == Clock::duration::max() ? Clock::time_point::max() : Clock::now() + c.wait;
    EXPECT_EQ(runtime.run(flag.wait_until(deadline)), c.expected) << c.name;
  }
}

TEST(WakeFlag, CopiesShareOneFlagThatStaysRaised) {
  WakeFlag flag;
  WakeFlag copy = flag;
  EXPECT_TRUE(copy.same_flag(flag));
  EXPECT_FALSE(WakeFlag().same_flag(flag));
  EXPECT_FALSE(flag.raised());
  copy.raise();
  copy.raise();
  EXPECT_TRUE(flag.raised());
}

// Raised on another thread at any moment of the wait: before it starts, between a look and the
// sleep, during the sleep. Every round must end; a lost wake-up leaves a wait without deadline.
TEST(WakeFlag, ARaiseFromAnotherThreadAlwaysEndsEveryWait) {
  AsyncRuntime runtime(4);
  for (int round = 0; round < 2000; ++round) {
    WakeFlag flag;
    std::vector<std::future<bool>> waits;
    for (int w = 0; w < 3; ++w) {
      waits.push_back(asio::co_spawn(runtime.executor(), flag.wait_until(Clock::time_point::max()), asio::use_future));
    }
    std::thread raiser([flag, round] {
      for (int spin = 0; spin < round % 50; ++spin) std::this_thread::yield();
      flag.raise();
    });
    raiser.join();
    for (auto& wait : waits) {
      ASSERT_EQ(wait.wait_for(kGuard), std::future_status::ready) << "round " << round;
      EXPECT_TRUE(wait.get()) << "round " << round;
    }
  }
}

// A wake from any thread ends the sleep under way; one that comes while nobody sleeps is only a
// spare look for whoever looks next.
TEST(Wakeup, AWakeEndsTheSleepUnderWay) {
  AsyncRuntime runtime(2);
  auto wakeup = Wakeup::create(runtime.executor());
  wakeup->wake();  // nobody sleeps: nothing happens
  std::atomic<bool> asleep{false};
  auto sleep = [](std::shared_ptr<Wakeup> wakeup, std::atomic<bool>& asleep) -> asio::awaitable<void> {
    asleep = true;  // on the strand: the sleep starts in this same turn
    co_await wakeup->sleep_until(Clock::time_point::max());
  };
  auto slept = asio::co_spawn(wakeup->strand(), sleep(wakeup, asleep), asio::use_future);
  // A wake posted to the strand runs after the turn that started the sleep, never before it.
  while (!asleep) std::this_thread::yield();
  wakeup->wake();
  EXPECT_EQ(slept.wait_for(kGuard), std::future_status::ready);
}

TEST(WakeFlag, AWaitDestroyedWithItsLoopLeavesTheFlag) {
  WakeFlag flag;
  {
    asio::io_context io;
    auto never = asio::co_spawn(io, flag.wait_until(Clock::time_point::max()), asio::use_future);
    io.poll();  // the wait now sleeps, watching the flag
  }
  flag.raise();  // must not reach the loop that is gone
  EXPECT_TRUE(flag.raised());
}

}  // namespace
}  // namespace ostrel
