#include "runtime/comfy_turn.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/fixtures/async_runtime.hpp"

namespace ostrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Places = std::vector<std::size_t>;

// Shards that take turns on the test's thread. The loop is only ever stepped with poll(), which
// runs what is ready and never waits for time: a hand-over that needed a timer would not happen.
class TakingTurns : public ::testing::Test {
 protected:
  // Asks for the turn: notes "<name> in" when it gets it and keeps it until let_go(name), or
  // "<name> stopped" when its flags stop it first. The places it is told go to places_[name].
  void start(const std::string& name, const CancelCheck& flags) {
    asio::co_spawn(io_, take_turn(name, flags), asio::detached);
    settle();
  }

  // How many handlers the loop ran after the release.
  std::size_t let_go(const std::string& name) {
    give_back(name);
    return settle();
  }

  // Gives the turn back without running anything yet.
  void give_back(const std::string& name) {
    holds_.erase(name);
    log_.push_back(name + " out");
  }

  std::size_t settle() {
    io_.restart();  // a loop that ran out of work stays stopped until restarted
    return io_.poll();
  }

  asio::awaitable<void> take_turn(std::string name, const CancelCheck& flags) {
    ComfyTurn::WaitNotice report = [this, name](std::size_t ahead) { places_[name].push_back(ahead); };
    auto turn = co_await turn_.acquire(flags, report);
    if (!turn) {
      log_.push_back(name + " stopped");
      co_return;
    }
    log_.push_back(name + " in");
    holds_.emplace(name, std::move(*turn));
  }

  ComfyTurn turn_;  // outlives the holds and the loop's pending waits
  std::map<std::string, ComfyTurn::Hold> holds_;
  std::vector<std::string> log_;
  std::map<std::string, Places> places_;
  asio::io_context io_;
};

TEST_F(TakingTurns, OneAtATimeInArrivalOrderHandedOverAtOnce) {
  CancelFlags a, b, c;
  start("a", a);
  start("b", b);
  start("c", c);
  EXPECT_EQ(log_, (std::vector<std::string>{"a in"}));
  EXPECT_EQ(turn_.waiting(), 2u);

  let_go("a");
  EXPECT_EQ(log_, (std::vector<std::string>{"a in", "a out", "b in"})) << "in the same run as the release";
  let_go("b");
  let_go("c");
  EXPECT_EQ(log_, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_EQ(turn_.waiting(), 0u);

  EXPECT_FALSE(places_.contains("a")) << "the turn was free: a never waited";
  EXPECT_EQ(places_["b"], (Places{1})) << "the holder counts as ahead";
  EXPECT_EQ(places_["c"], (Places{2})) << "told once, as it began to wait";

  CancelFlags later;
  start("later", later);
  EXPECT_EQ(log_.back(), "later in") << "the turn is free again";
}

TEST_F(TakingTurns, AStoppedWaiterLeavesAtOnceAndThoseBehindMoveUp) {
  struct Case {
    const char* name;
    void (CancelFlags::*raise)() const;
  };
  const Case cases[] = {{"cancelled", &CancelFlags::cancel}, {"preempted", &CancelFlags::preempt}};
  for (const auto& c : cases) {
    log_.clear();
    places_.clear();
    CancelFlags holder, waiter, behind;
    start("holder", holder);
    start("waiter", waiter);
    start("behind", behind);
    (waiter.*c.raise)();
    settle();
    EXPECT_EQ(log_, (std::vector<std::string>{"holder in", "waiter stopped"})) << c.name;
    EXPECT_EQ(turn_.waiting(), 1u) << c.name;
    EXPECT_EQ(places_["behind"], (Places{2})) << c.name << ": not told again as it moved up";
    EXPECT_FALSE(holder.should_stop()) << c.name << ": only the waiter's own flags count";

    let_go("holder");
    EXPECT_EQ(log_.back(), "behind in") << c.name;
    let_go("behind");
    EXPECT_EQ(turn_.waiting(), 0u) << c.name;
  }
}

TEST_F(TakingTurns, AReleaseWakesOnlyTheShardWhoseTurnItIs) {
  // The work a hand-over makes must not grow with the queue behind it.
  auto hand_over_work = [this](std::size_t waiters) {
    log_.clear();
    std::vector<CancelFlags> flags(waiters + 1);
    start("holder", flags[0]);
    for (std::size_t i = 1; i <= waiters; ++i) start("w" + std::to_string(i), flags[i]);
    std::size_t handlers = let_go("holder");
    EXPECT_EQ(log_.back(), "w1 in") << waiters << " waiters";
    for (std::size_t i = 1; i <= waiters; ++i) let_go("w" + std::to_string(i));
    EXPECT_EQ(turn_.waiting(), 0u) << waiters << " waiters";
    return handlers;
  };
  EXPECT_EQ(hand_over_work(1), hand_over_work(20));
}

TEST_F(TakingTurns, ATurnHandedToAShardAsItStopsIsPassedOn) {
  struct Case {
    const char* name;
    bool someone_behind;
  };
  const Case cases[] = {{"to the next in the queue", true}, {"freed when nobody waits", false}};
  for (const auto& c : cases) {
    log_.clear();
    CancelFlags holder, waiter, behind, later;
    start("holder", holder);
    start("waiter", waiter);
    if (c.someone_behind) start("behind", behind);
    // The release grants the waiter, whose stop is raised before it runs to see the grant.
    give_back("holder");
    waiter.preempt();
    settle();
    std::vector<std::string> expected{"holder in", "holder out", "waiter stopped"};
    if (c.someone_behind) expected.push_back("behind in");
    EXPECT_EQ(log_, expected) << c.name;
    if (c.someone_behind) let_go("behind");
    start("later", later);
    EXPECT_EQ(log_.back(), "later in") << c.name << ": the turn was not lost";
    let_go("later");
  }
}

TEST_F(TakingTurns, AShardStoppedBeforeItAsksStillGetsAFreeTurn) {
  // The run's next stop point ends it; the turn itself does not read the flags when free.
  CancelFlags stopped;
  stopped.cancel();
  start("stopped", stopped);
  EXPECT_EQ(log_, (std::vector<std::string>{"stopped in"}));
  CancelFlags waiter;
  waiter.cancel();
  start("waiter", waiter);
  EXPECT_EQ(log_.back(), "waiter stopped") << "a stopped shard leaves at its first look";
  EXPECT_EQ(turn_.waiting(), 0u);
}

// Shards on a runtime of several threads as in the agent, some stopped from another thread
// while they wait: never two holders at once, and every shard ends (a lost hand-over would
// leave the rest waiting forever, caught by the guard).
TEST(ComfyTurnAcrossThreads, NeverTwoHoldersAndEveryShardEnds) {
  ComfyTurn turn;
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> held{0};
  testing::AsyncRuntime runtime(4);
  auto shard = [](ComfyTurn& turn, CancelFlags flags, std::atomic<int>& holding, std::atomic<int>& most,
                  std::atomic<int>& held) -> asio::awaitable<void> {
    auto hold = co_await turn.acquire(flags);
    if (!hold) co_return;
    int now = ++holding;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
    --holding;
    ++held;
  };
  constexpr int kShards = 200;
  std::vector<CancelFlags> flags(kShards);
  std::vector<std::future<void>> shards;
  for (int i = 0; i < kShards; ++i) {
    shards.push_back(asio::co_spawn(runtime.executor(), shard(turn, flags[i], holding, most, held), asio::use_future));
  }
  std::thread stopper([&flags] {
    for (int i = 1; i < kShards; i += 3) flags[i].preempt();
  });
  stopper.join();
  for (auto& done : shards) ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(held.load(), kShards - (kShards + 1) / 3);
  EXPECT_EQ(turn.waiting(), 0u);
}

}  // namespace
}  // namespace ostrel
