#include "transport/channel.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/async_runtime.hpp"

namespace ostrel {
namespace {

using testing::AsyncRuntime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything the receiver gets until the channel closes.
asio::awaitable<std::vector<int>> drain(Receiver<int> receiver) {
  std::vector<int> out;
  while (auto item = co_await receiver.receive()) out.push_back(*item);
  co_return out;
}

TEST(Channel, ClosesOnceEverySenderIsGoneAndTheQueueIsDrained) {
  AsyncRuntime runtime;
  auto [sender, receiver] = make_channel<int>(runtime.executor());
  // Senders on other threads, each with its own copy; the original goes away first.
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([copy = sender, t] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(copy.send(t * 1000 + i));
    });
  }
  { auto gone = std::move(sender); }
  auto received = runtime.run(drain(std::move(receiver)));
  for (auto& producer : producers) producer.join();

  ASSERT_EQ(received.size(), 400u);
  // One producer's items keep their order.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (int value : received) {
      if (value / 1000 != t) continue;
      EXPECT_GT(value, last) << "producer " << t;
      last = value;
    }
  }
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  AsyncRuntime runtime;
  auto [sender, receiver] = make_channel<std::string>(runtime.executor());
  EXPECT_TRUE(sender.send("queued"));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("dropped"));
}

TEST(Channel, ReceiveUntilTellsItemsEndAndDeadlineApart) {
  AsyncRuntime runtime;
  auto [sender, receiver] = make_channel<int>(runtime.executor());
  sender.send(1);
  auto results = runtime.run([](Sender<int> sender, Receiver<int> receiver) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto describe = [](const Receiver<int>::Received& r) -> std::string {
      if (auto* item = std::get_if<int>(&r)) return "item " + std::to_string(*item);
      if (std::holds_alternative<ChannelClosed>(r)) return "closed";
      return "deadline";
    };
    // A queued item comes first even when the deadline has already passed.
    seen.push_back(describe(co_await receiver.receive_until(Clock::now() - 1s)));
    seen.push_back(describe(co_await receiver.receive_until(Clock::now() + 20ms)));
    { auto gone = std::move(sender); }
    seen.push_back(describe(co_await receiver.receive_until(Clock::now() + 1h)));
    co_return seen;
  }(std::move(sender), std::move(receiver)));
  const std::vector<std::string> expected{"item 1", "deadline", "closed"};
  EXPECT_EQ(results, expected);
}

TEST(Channel, AWaitingReceiverWakesForAnItemFromAnotherThread) {
  AsyncRuntime runtime;
  auto [sender, receiver] = make_channel<int>(runtime.executor());
  std::thread producer([sender = std::move(sender)] { sender.send(7); });
  auto got = runtime.run([](Receiver<int> receiver) -> asio::awaitable<std::optional<int>> {
    auto r = co_await receiver.receive_until(Clock::now() + 1h);
    if (auto* item = std::get_if<int>(&r)) co_return *item;
    co_return std::nullopt;
  }(std::move(receiver)));
  producer.join();
  EXPECT_EQ(got, 7);
}

TEST(Channel, DeadlineAfterSaturates) {
  auto now = Clock::now();
  EXPECT_EQ(deadline_after(now, std::chrono::nanoseconds::max()), Clock::time_point::max());
  EXPECT_EQ(deadline_after(now, std::chrono::seconds::max()), Clock::time_point::max());
  EXPECT_EQ(deadline_after(now, 0s), now);
  EXPECT_EQ(deadline_after(now, 5s), now + 5s);
}

}  // namespace
}  // namespace ostrel
