#include "runtime/comfy_turn.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace ostrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Shards that take turns on one thread. A holder keeps its turn until the test lets it go.
class TakingTurns : public ::testing::Test {
 protected:
  // Takes the turn, notes "<name> in", holds it until let_go(name), notes "<name> out". A shard
  // stopped by its flags while it waits notes "<name> stopped".
  void start(const std::string& name, const CancelCheck& flags) {
    auto& gate = gates_.emplace_back(std::make_unique<asio::steady_timer>(io_, asio::steady_timer::time_point::max()));
    gate_names_.push_back(name);
    asio::co_spawn(io_, hold(name, flags, *gate), asio::detached);
  }

  void let_go(const std::string& name) {
    for (std::size_t i = 0; i < gate_names_.size(); ++i) {
      if (gate_names_[i] == name) gates_[i]->cancel();
    }
  }

  // Runs the loop until the condition holds; the bound only keeps a broken test from hanging.
  void run_until(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      if (io_.stopped()) io_.restart();  // it stops whenever every shard has ended
      io_.run_for(1ms);
    }
    ASSERT_TRUE(done());
  }

  asio::awaitable<void> hold(std::string name, const CancelCheck& flags, asio::steady_timer& gate) {
    auto turn = co_await turn_.acquire(flags, 1ms);
    if (!turn) {
      log_.push_back(name + " stopped");
      co_return;
    }
    log_.push_back(name + " in");
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    log_.push_back(name + " out");
  }

  asio::io_context io_;
  ComfyTurn turn_;
  std::vector<std::unique_ptr<asio::steady_timer>> gates_;
  std::vector<std::string> gate_names_;
  std::vector<std::string> log_;
  CancelFlags a_, b_, c_;
};

TEST_F(TakingTurns, OneAtATimeInArrivalOrder) {
  start("a", a_);
  run_until([&] { return log_.size() == 1; });
  start("b", b_);
  start("c", c_);
  run_until([&] { return turn_.waiting() == 2; });
  EXPECT_EQ(log_, (std::vector<std::string>{"a in"}));

  let_go("a");
  run_until([&] { return log_.size() == 3; });
  EXPECT_EQ(log_, (std::vector<std::string>{"a in", "a out", "b in"}));
  let_go("b");
  run_until([&] { return log_.size() == 5; });
  let_go("c");
  run_until([&] { return log_.size() == 6; });
  EXPECT_EQ(log_, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_EQ(turn_.waiting(), 0u);
}

TEST_F(TakingTurns, AWaiterNoticesItsOwnFlags) {
  struct Case {
    const char* name;
    void (*raise)(const CancelFlags&);
  };
  const Case cases[] = {
      {"cancelled", [](const CancelFlags& flags) { flags.cancel(); }},
      {"preempted", [](const CancelFlags& flags) { flags.preempt(); }},
  };
  for (const auto& c : cases) {
    log_.clear();
    CancelFlags holder, waiter, later;
    start("holder", holder);
    run_until([&] { return log_.size() == 1; });
    start("waiter", waiter);
    run_until([&] { return turn_.waiting() == 1; });
    c.raise(waiter);
    run_until([&] { return log_.size() == 2; });
    EXPECT_EQ(log_, (std::vector<std::string>{"holder in", "waiter stopped"})) << c.name;
    EXPECT_EQ(turn_.waiting(), 0u) << c.name;
    EXPECT_FALSE(holder.should_stop()) << c.name << ": only the waiter's own flags count";

    let_go("holder");
    start("later", later);
    run_until([&] { return log_.size() == 4; });
    EXPECT_EQ(log_[3], "later in") << c.name << ": the turn is free again";
    let_go("later");
    run_until([&] { return log_.size() == 5; });
  }
}

}  // namespace
}  // namespace ostrel
