#pragma once
// An unbounded multi-producer, single-consumer channel for coroutines. Senders on any thread
// queue items without ever waiting; the one receiver awaits them in order. The channel closes
// for the receiver when every sender is gone and the items are drained, and for the senders
// when the receiver is gone (their items are then dropped).
//
// Asio's own channels are bounded, and a receive that loses a race with a timer may take an
// item with it. Here items stay in a locked queue until the receiver takes them itself; the
// Asio channel below only carries wake-ups, so a wake-up lost in a race costs one more look
// at the queue, never an item. That makes receive_until safe for a loop that waits for
// "the next frame or the next tick, whichever comes first".

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel {

namespace asio = boost::asio;

// What receive_until gives besides an item.
struct ChannelClosed {};
struct DeadlinePassed {};

// The moment a wait of d from now ends, saturating at the clock's end: a hub may ask for a
// period of any length, and time_point arithmetic must not overflow.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                            std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  if (d <= Clock::duration::zero()) return now;
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

namespace channel_detail {

template <class T>
struct State {
  explicit State(const asio::any_io_executor& executor) : wakeup(executor, 1) {}

  void wake() { wakeup.try_send(boost::system::error_code{}); }

  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiving = true;
  // Holds at most one pending wake-up; a spare one only makes the receiver look once more.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeup;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item; never waits. False, with the item dropped, once the receiver is gone.
  bool send(T item) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiving) return false;
      state_->items.push_back(std::move(item));
    }
    state_->wake();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const asio::any_io_executor& executor);

  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->wake();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  using Received = std::variant<T, ChannelClosed, DeadlinePassed>;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    state_->receiving = false;
    dropped.swap(state_->items);
  }

  // The next item; nothing once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto now = take()) {
        if (auto* item = std::get_if<T>(&*now)) co_return std::move(*item);
        co_return std::nullopt;
      }
      co_await state_->wakeup.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  // The next item, the end of the channel, or the deadline, whichever comes first. Items that
  // are already queued come before the deadline, even a deadline that has passed.
  asio::awaitable<Received> receive_until(std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      if (auto now = take()) co_return std::move(*now);
      if (std::chrono::steady_clock::now() >= deadline) co_return DeadlinePassed{};
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      co_await (state_->wakeup.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const asio::any_io_executor& executor);

  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // The next item, or the end, when the queue can tell now; nothing while it must wait.
  std::optional<Received> take() {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      std::optional<Received> item(std::in_place, std::in_place_index<0>, std::move(state_->items.front()));
      state_->items.pop_front();
      return item;
    }
    if (state_->senders == 0) return Received{ChannelClosed{}};
    return std::nullopt;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A new channel with one sender (copy it for more) and its receiver. Wake-ups are delivered
// through the executor; any thread may send.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const asio::any_io_executor& executor) {
  auto state = std::make_shared<channel_detail::State<T>>(executor);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ostrel
