#pragma once
// An unbounded multi-producer, single-consumer channel for coroutines. Senders on any thread
// queue items without ever waiting; the one receiver awaits them in order. The channel closes
// for the receiver when every sender is gone and the items are drained, and for the senders
// when the receiver is gone (their items are then dropped).
//
// Asio's own channels are bounded, and a receive that loses a race with a timer may take an
// item with it. Here items stay in a locked queue until the receiver takes them itself, so
// receive_until is safe for a loop that waits for "the next frame or the next tick, whichever
// comes first".
//
// How a waiting receiver is woken: it waits on a timer, on a strand of the channel's own; a
// sender, after queueing, posts a cancel of that timer to the strand. The receiver looks at
// the queue and starts its wait in one turn of the strand, so a wake-up can never fall between
// the two and be lost; a spare wake-up only makes it look once more. The pending wait is an
// ordinary Asio timer wait, destroyed with its io_context like any other.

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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel {

namespace asio = boost::asio;

// What receive_until gives besides an item.
struct ChannelClosed {};
struct DeadlinePassed {};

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

template <class T>
struct State : std::enable_shared_from_this<State<T>> {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

  // From any thread: whoever waits looks at the queue again.
  void wake() {
    asio::post(strand, [self = this->shared_from_this()] {
      if (self->waiting) self->waiting->cancel();
    });
  }

  std::mutex mutex;  // guards items, senders and receiving
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiving = true;

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer* waiting = nullptr;  // the receiver's timer while it waits; strand only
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
  // An item last, so the variant can be default-constructed even when T cannot.
  using Received = std::variant<ChannelClosed, DeadlinePassed, T>;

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
    auto next = co_await receive_until(std::chrono::steady_clock::time_point::max());
    if (auto* item = std::get_if<T>(&next)) co_return std::move(*item);
    co_return std::nullopt;
  }

  // The next item, the end of the channel, or the deadline, whichever comes first. Items that
  // are already queued come before the deadline, even a deadline that has passed.
  asio::awaitable<Received> receive_until(std::chrono::steady_clock::time_point deadline) {
    return asio::co_spawn(state_->strand, wait_on_strand(state_, deadline), asio::use_awaitable);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const asio::any_io_executor& executor);

  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // The next item, or the end, when the queue can tell now; nothing while it must wait.
  static std::optional<Received> take(channel_detail::State<T>& state) {
    std::lock_guard lock(state.mutex);
    if (!state.items.empty()) {
      std::optional<Received> item(std::in_place, std::in_place_type<T>, std::move(state.items.front()));
      state.items.pop_front();
      return item;
    }
    if (state.senders == 0) return Received{ChannelClosed{}};
    return std::nullopt;
  }

  static asio::awaitable<Received> wait_on_strand(std::shared_ptr<channel_detail::State<T>> state,
                                                  std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(state->strand, deadline);
    struct Waiting {  // also undone when the wait is destroyed unfinished
      channel_detail::State<T>& state;
      ~Waiting() { state.waiting = nullptr; }
    };
    for (;;) {
      if (auto now = take(*state)) co_return std::move(*now);
      if (std::chrono::steady_clock::now() >= deadline) co_return DeadlinePassed{};
      state->waiting = &timer;
      Waiting undo{*state};
      // Cancelled by a sender, or expired: either way the loop looks at the queue again.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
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
