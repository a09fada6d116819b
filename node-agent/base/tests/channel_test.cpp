/*
 * Checks the two ends of a channel: order of items, closing, refusal, deadlines, capacity and the
 * wake flag. Most tests drive coroutines on AsyncRuntime and send from other threads or
 * coroutines, while the capacity test steps one io_context by hand so that its counts are exact.
 * Moving an end into a short inner block destroys it there, which is how the tests make a side go
 * away at a chosen moment.
 */
#include "base/channel.hpp"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/fixtures/async_runtime.hpp"

namespace ostrel {
namespace {

// Producer t sent t * 1000 + i for rising i: one producer's items keep their order.
void expect_each_producers_order(const std::vector<int>& received, int producers) {
  for (int t = 0; t < producers; ++t) {
    // Starts below 0 because producer 0's first item is 0. The strict comparison also catches an
    // item delivered twice.
    int last = -1;
    for (int value : received) {
      // Division recovers the producer: 3042 / 1000 is 3. This holds while a producer sends at
      // most 1000 items.
      if (value / 1000 != t) continue;
      EXPECT_GT(value, last) << "producer " << t;
      last = value;
    }
  }
}

using testing::AsyncRuntime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything the receiver gets until the channel closes.
asio::awaitable<std::vector<int>> drain(Receiver<int> receiver) {
  // The loop ends only at the close, so a sender left alive somewhere would keep the caller
  // waiting for good.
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
    // The copy is captured on the test's thread, before the original is moved away below, so the
    // channel cannot close until the last producer is finished.
    producers.emplace_back([copy = sender, t] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(copy.send(t * 1000 + i));
    });
  }
  { auto gone = std::move(sender); }
  auto received = runtime.run(drain(std::move(receiver)));
  for (auto& producer : producers) producer.join();

  ASSERT_EQ(received.size(), 400u);
  expect_each_producers_order(received, 4);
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
  // The ends are passed as parameters so that the coroutine's frame owns them and can drop the
  // sender halfway through.
  auto results = runtime.run([](Sender<int> sender,
                                Receiver<int> receiver) -> asio::awaitable<std::vector<std::string>> {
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
    // The deadline is an hour off, so a prompt "closed" can only come from the sender's going.
    seen.push_back(describe(co_await receiver.receive_until(Clock::now() + 1h)));
    co_return seen;
  }(std::move(sender), std::move(receiver)));
  const std::vector<std::string> expected{"item 1", "deadline", "closed"};
  EXPECT_EQ(results, expected);
}

TEST(Channel, AWaitingReceiverWakesForAnItemFromAnotherThread) {
  AsyncRuntime runtime;
  auto [sender, receiver] = make_channel<int>(runtime.executor());
  // The thread owns the only sender, so the channel closes right after the send. The 7 must arrive
  // whether it was queued before the receiver began to wait or after.
  std::thread producer([sender = std::move(sender)] { sender.send(7); });
  auto got = runtime.run([](Receiver<int> receiver) -> asio::awaitable<std::optional<int>> {
    auto r = co_await receiver.receive_until(Clock::now() + 1h);
    if (auto* item = std::get_if<int>(&r)) co_return *item;
    co_return std::nullopt;
  }(std::move(receiver)));
  producer.join();
  EXPECT_EQ(got, 7);
}

TEST(Channel, AnUnboundedChannelNeverMakesASenderWait) {
  AsyncRuntime runtime;
  auto [sender, receiver] = make_channel<int>(runtime.executor());
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(sender.send(i)) << i;
  // Nothing has been received yet, so this is item 10001 in the queue, the number drained below.
  EXPECT_TRUE(runtime.run(sender.async_send(10000))) << "async_send queues at once as well";
  { auto gone = std::move(sender); }
  EXPECT_EQ(runtime.run(drain(std::move(receiver))).size(), 10001u);
}

// Sends 0, 1, 2... through async_send until one fails, counting those that went in.
asio::awaitable<void> send_counting(Sender<int> sender, int count, int& sent, bool& refused) {
  for (int i = 0; i < count; ++i) {
    if (!co_await sender.async_send(i)) {
      refused = true;
      co_return;
    }
    // Counted only once the channel has accepted the item, so an item still waiting for room is
    // not in sent. Both references must outlive the coroutine.
    ++sent;
  }
}

// What the receiver holds now, run on a loop of the test's thread: an item, or -1.
int take_now(asio::io_context& io, Receiver<int>& receiver) {
  // The earliest possible deadline has always passed, so the receive takes a queued item or gives
  // up without waiting.
  auto taking = asio::co_spawn(io, receiver.receive_until(Clock::time_point::min()), asio::use_future);
  io.restart();  // a loop that ran out of work stays stopped until restarted
  // This poll also runs a sender that the take has woken, so the caller sees its new count as soon
  // as take_now returns.
  io.poll();
  // No other thread serves the loop, so get would block forever if the poll had not finished the
  // receive.
  auto got = taking.get();
  if (auto* item = std::get_if<int>(&got)) return *item;
  return -1;
}

// One thread, stepped with poll(): what is ready runs, nothing waits for time.
TEST(BoundedChannel, MakesTheSenderWaitWhileFullAndWakesItAtATake) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<int>(io.get_executor(), 3);
  int sent = 0;
  bool refused = false;
  // The coroutine gets a copy of the sender; the original stays here for the direct sends below.
  asio::co_spawn(io, send_counting(sender, 10, sent, refused), asio::detached);
  io.poll();
  EXPECT_EQ(sent, 3) << "the sender waits once the channel holds its capacity";
  EXPECT_FALSE(sender.send(99)) << "send, which never waits, refuses while the channel is full";

  EXPECT_EQ(take_now(io, receiver), 0);
  // Items 0, 1 and 2 filled the channel and 3 was waiting. Taking 0 lets 3 in, so sent goes from 3
  // to 4 and item 4 waits next.
  EXPECT_EQ(sent, 4) << "the take woke the sender, which queued one more";
  EXPECT_EQ(take_now(io, receiver), 1) << "items come out in the order sent";
  EXPECT_EQ(sent, 5);

  // The receiver goes: the waiting send fails, and so do later ones.
  { auto gone = std::move(receiver); }
  // The waiting coroutine learns of the refusal only when the loop runs again, so refused is not
  // yet set before this poll.
  io.restart();
  io.poll();
  EXPECT_TRUE(refused);
  // Item 5 was the one waiting, and it was refused rather than counted.
  EXPECT_EQ(sent, 5);
  EXPECT_FALSE(sender.send(7));
}

TEST(BoundedChannel, AChannelOfOneHandsOverEveryItemInOrderAcrossThreads) {
  AsyncRuntime runtime(4);
  auto [sender, receiver] = make_channel<int>(runtime.executor(), 1);
  // Producers on the runtime's threads, each waiting for room on its own.
  std::vector<std::future<void>> producers;
  for (int t = 0; t < 4; ++t) {
    // The lambda object dies at the end of each pass while its coroutine runs on. Parameters live
    // in the coroutine's frame; captures would dangle.
    auto produce = [](Sender<int> copy, int t) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) EXPECT_TRUE(co_await copy.async_send(t * 1000 + i));
    };
    producers.push_back(asio::co_spawn(runtime.executor(), produce(sender, t), asio::use_future));
  }
  { auto gone = std::move(sender); }
  // Draining has to come before waiting for the producers: with room for one item they cannot
  // finish until someone receives.
  auto received = runtime.run(drain(std::move(receiver)));
  // get also rethrows whatever a producer's coroutine threw.
  for (auto& producer : producers) producer.get();

  ASSERT_EQ(received.size(), 800u);
  expect_each_producers_order(received, 4);
}

TEST(Channel, ReceiveUntilEndsOnARaisedFlag) {
  AsyncRuntime runtime;
  auto [sender, receiver] = make_channel<int>(runtime.executor());
  auto describe = [](const Receiver<int>::Received& r) -> std::string {
    if (auto* item = std::get_if<int>(&r)) return "item " + std::to_string(*item);
    if (std::holds_alternative<FlagRaised>(r)) return "flag";
    if (std::holds_alternative<ChannelClosed>(r)) return "closed";
    return "deadline";
  };
  WakeFlag flag;
  sender.send(1);
  auto queued = runtime.run(receiver.receive_until(Clock::now() + 1h, flag));
  EXPECT_EQ(describe(queued), "item 1") << "a lowered flag lets the items through";

  // Raised from another thread while the receiver waits with no deadline in sight.
  auto waiting = asio::co_spawn(runtime.executor(), receiver.receive_until(Clock::time_point::max(), flag),
                                asio::use_future);
  // The thread raises its own copy of the flag, so the test also relies on copies sharing one
  // state.
  std::thread raiser([flag] { flag.raise(); });
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "only a lost wake-up keeps it waiting this long";
  raiser.join();
  EXPECT_EQ(describe(waiting.get()), "flag");

  // The flag is still raised from the step above, so the next wait finds both the flag and an item
  // ready.
  sender.send(2);
  EXPECT_EQ(describe(runtime.run(receiver.receive_until(Clock::now() + 1h, flag))), "flag")
      << "a raised flag comes before queued items";
  // Getting item 2 here also shows that the wait ended by the flag left it in the queue.
  EXPECT_EQ(describe(runtime.run(receiver.receive_until(Clock::now() + 1h))), "item 2")
      << "a wait that does not watch the flag still gets them";
}

TEST(Channel, DeadlineAfterSaturates) {
  auto now = Clock::now();
  // A plain now + max would overflow the clock's count and wrap to a time in the past.
  EXPECT_EQ(deadline_after(now, std::chrono::nanoseconds::max()), Clock::time_point::max());
  // Here, on a clock that counts nanoseconds, the conversion from seconds would overflow even
  // before now is added.
  EXPECT_EQ(deadline_after(now, std::chrono::seconds::max()), Clock::time_point::max());
  EXPECT_EQ(deadline_after(now, 0s), now);
  EXPECT_EQ(deadline_after(now, 5s), now + 5s);
}

}  // namespace
}  // namespace ostrel
