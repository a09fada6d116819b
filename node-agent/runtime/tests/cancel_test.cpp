#include "runtime/cancel.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "tests/fixtures/async_runtime.hpp"

namespace ostrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CancelFlags, CopiesShareFlagsThatStayRaised) {
  CancelFlags flags;
  CancelFlags runner_copy = flags;
  EXPECT_FALSE(flags.should_stop());
  runner_copy.preempt();
  runner_copy.preempt();
  EXPECT_TRUE(flags.is_preempted());
  EXPECT_FALSE(flags.is_cancelled());
  EXPECT_TRUE(flags.should_stop());
  runner_copy.cancel();
  EXPECT_TRUE(flags.is_cancelled());

  CancelFlags other;
  other.cancel();
  EXPECT_TRUE(other.should_stop());
  EXPECT_FALSE(other.is_preempted());
}

// What a shard's wait saw when it woke: the stop, and which flag raised it.
struct Woken {
  bool stopped = false;
  bool cancelled = false;
  bool preempted = false;
};

// Waits for a note that never comes, as the ComfyUI road does between its polls, until the
// shard's stop.
asio::awaitable<Woken> wait_for_stop(Receiver<int> notes, CancelFlags flags) {
  auto next = co_await notes.receive_until(Clock::time_point::max(), flags.stop_flag());
  co_return Woken{std::holds_alternative<FlagRaised>(next), flags.is_cancelled(), flags.is_preempted()};
}

// The runner raises a shard's flags from other threads (the session loop's cancel, the
// monitor's preempt_all) while the shard waits on the runtime's threads: every raise must wake
// the wait, whenever it comes, and the woken wait reads which flag it was.
TEST(CancelFlags, RaisingFromAnotherThreadWakesTheShardsWait) {
  struct Case {
    const char* name;
    void (CancelFlags::*raise)() const;
    bool cancelled;
  };
  const Case cases[] = {{"hub cancel", &CancelFlags::cancel, true}, {"host preempt", &CancelFlags::preempt, false}};
  testing::AsyncRuntime runtime(4);
  for (const auto& c : cases) {
    for (int round = 0; round < 500; ++round) {
      CancelFlags flags;
      auto [sender, receiver] = make_channel<int>(runtime.executor());
      auto woken = asio::co_spawn(runtime.executor(), wait_for_stop(std::move(receiver), flags), asio::use_future);
      std::thread runner([runner_copy = flags, raise = c.raise, round] {
        for (int spin = 0; spin < round % 40; ++spin) std::this_thread::yield();
        (runner_copy.*raise)();
      });
      runner.join();
      ASSERT_EQ(woken.wait_for(30s), std::future_status::ready) << c.name << ", round " << round << ": a lost wake-up";
      auto seen = woken.get();
      EXPECT_TRUE(seen.stopped) << c.name;
      EXPECT_EQ(seen.cancelled, c.cancelled) << c.name;
      EXPECT_EQ(seen.preempted, !c.cancelled) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrel
