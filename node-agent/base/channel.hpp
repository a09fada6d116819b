#pragma once
// A multi-producer, single-consumer channel for coroutines. Senders on any thread queue items;
// the one receiver awaits them in order. The channel closes for the receiver when every sender
// is gone and the items are drained, and for the senders when the receiver is gone (their
// items are then dropped).
//
// Unbounded by default: send never waits (the hub session's queues). Made with a capacity, it
// holds at most that many items, and async_send waits while it is full until the receiver
// takes one (a producer that must not read ahead of its consumer, like the ComfyUI listener).
//
// Items stay in a locked queue until the receiver takes them itself, so no item is lost to a
// race with a timer: receive_until is safe for a loop that waits for "the next item, the next
// tick or a stop, whichever comes first". Waits use base/wake.hpp: a waiting receiver or sender
// sleeps on its own Wakeup, and whoever changes the queue wakes it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wake.hpp"

namespace ostrel {

namespace asio = boost::asio;

// What receive_until gives besides an item.
struct ChannelClosed {};
struct DeadlinePassed {};
struct FlagRaised {};  // only from the receive_until that watches a flag

// The moment a wait of d from now ends, saturating at the clock's end: a hub may ask for a
// period of any length, and time_point arithmetic must not overflow.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::duration<Rep, Period> d) {
  using Clock = std::chrono::steady_clock;
  if (d <= d.zero()) return now;
  // Compared in d's own unit: converting a huge d to the clock's would overflow first.
  if (d >= std::chrono::duration_cast<decltype(d)>(Clock::time_point::max() - now)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

namespace channel_detail {

enum class Offer { Queued, Full, Gone };

template <class T>
struct State {
  State(const asio::any_io_executor& executor, std::optional<std::size_t> capacity)
      : executor(executor), capacity(capacity), receiver(Wakeup::create(executor)) {}

  // Queues the item unless the channel is full or the receiver gone; the item is moved from
  // only when queued.
  Offer offer(T& item) {
    {
      std::lock_guard lock(mutex);
      if (!receiving) return Offer::Gone;
      if (capacity && items.size() >= *capacity) return Offer::Full;
      items.push_back(std::move(item));
    }
    receiver->wake();
    return Offer::Queued;
  }

  const asio::any_io_executor executor;
  const std::optional<std::size_t> capacity;

  std::mutex mutex;  // guards items, senders and receiving
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiving = true;

  const std::shared_ptr<Wakeup> receiver;  // the receiver's sleeps
  WakeList room;                           // senders waiting for room
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;

// A new channel with one sender (copy it for more) and its receiver: unbounded, or holding at
// most `capacity` items (at least one). Wake-ups are delivered through the executor; any thread
// may send.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const asio::any_io_executor& executor,
                                               std::optional<std::size_t> capacity = std::nullopt);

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

  // Queues the item; never waits. False, with the item dropped, once the receiver is gone, and
  // while a channel made with a capacity is full.
  bool send(T item) const {
    if (!state_) return false;
    return state_->offer(item) == channel_detail::Offer::Queued;
  }

  // Queues the item, waiting while the channel is full until the receiver takes one. False,
  // with the item dropped, once the receiver is gone, also while waiting. The same as send on
  // an unbounded channel.
  asio::awaitable<bool> async_send(T item) const {
    if (!state_) co_return false;
    auto offered = state_->offer(item);
    if (offered != channel_detail::Offer::Full) co_return offered == channel_detail::Offer::Queued;
    auto wakeup = Wakeup::create(state_->executor);
    auto waiting =
        asio::co_spawn(wakeup->strand(), send_on_strand(state_, wakeup, std::move(item)), asio::use_awaitable);
    co_return co_await std::move(waiting);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const asio::any_io_executor& executor,
                                                        std::optional<std::size_t> capacity);

  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // On the wakeup's strand: watching for room before each look, so a take between the look
  // and the sleep still wakes it.
  static asio::awaitable<bool> send_on_strand(std::shared_ptr<channel_detail::State<T>> state,
                                              std::shared_ptr<Wakeup> wakeup, T item) {
    WakeList::Watch watch(state->room, wakeup);
    for (;;) {
      auto offered = state->offer(item);
      if (offered != channel_detail::Offer::Full) co_return offered == channel_detail::Offer::Queued;
      co_await wakeup->sleep_until(std::chrono::steady_clock::time_point::max());
    }
  }

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->receiver->wake();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  // An item last, so the variant can be default-constructed even when T cannot.
  using Received = std::variant<ChannelClosed, DeadlinePassed, FlagRaised, T>;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiving = false;
      dropped.swap(state_->items);
    }
    state_->room.wake_all();  // senders waiting for room fail now
  }

  // The next item; nothing once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> receive() {
    auto next = co_await receive_until(std::chrono::steady_clock::time_point::max());
    if (auto* item = std::get_if<T>(&next)) co_return std::move(*item);
    co_return std::nullopt;
  }

  // The next item, the end of the channel, or the deadline, whichever comes first. Items that
  // are already queued come before the deadline, even a deadline that has passed.
  asio::awaitable<Received> receive_until(std::chrono::steady_clock::time_point deadline) {
    return asio::co_spawn(state_->receiver->strand(), wait_on_strand(state_, deadline, std::nullopt),
                          asio::use_awaitable);
  }

  // The same, and FlagRaised once the flag is raised, at once when it already is: a raised flag
  // comes before queued items (a stop need not wait for them).
  asio::awaitable<Received> receive_until(std::chrono::steady_clock::time_point deadline, const WakeFlag& flag) {
    return asio::co_spawn(state_->receiver->strand(), wait_on_strand(state_, deadline, flag), asio::use_awaitable);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const asio::any_io_executor& executor,
                                                        std::optional<std::size_t> capacity);

  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // The next item, or the end, when the queue can tell now; nothing while it must wait.
  static std::optional<Received> take(channel_detail::State<T>& state) {
    std::optional<Received> taken;
    bool was_full = false;
    {
      std::lock_guard lock(state.mutex);
      if (!state.items.empty()) {
        was_full = state.capacity && state.items.size() >= *state.capacity;
        taken.emplace(std::in_place_type<T>, std::move(state.items.front()));
        state.items.pop_front();
      } else if (state.senders == 0) {
        taken.emplace(ChannelClosed{});
      }
    }
    if (was_full) state.room.wake_all();
    return taken;
  }

  // Watching the flag before each look, so a raise between the look and the sleep still wakes
  // the receiver.
  static asio::awaitable<Received> wait_on_strand(std::shared_ptr<channel_detail::State<T>> state,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::optional<WakeFlag> flag) {
    std::optional<WakeFlag::Watch> watch;
    if (flag) watch.emplace(*flag, state->receiver);
    for (;;) {
      if (flag && flag->raised()) co_return FlagRaised{};
      if (auto now = take(*state)) co_return std::move(*now);
      if (std::chrono::steady_clock::now() >= deadline) co_return DeadlinePassed{};
      co_await state->receiver->sleep_until(deadline);
    }
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const asio::any_io_executor& executor,
                                               std::optional<std::size_t> capacity) {
  if (capacity && *capacity == 0) capacity = 1;
  auto state = std::make_shared<channel_detail::State<T>>(executor, capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ostrel
