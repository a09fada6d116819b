#include "base/wake.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel {

namespace asio = boost::asio;

namespace {

// On the wakeup's strand: the flag, then the clock, then a sleep, until one of them ends it.
asio::awaitable<bool> wait_for_flag(WakeFlag flag, std::shared_ptr<Wakeup> wakeup,
                                    std::chrono::steady_clock::time_point deadline) {
  WakeFlag::Watch watch(flag, wakeup);
  for (;;) {
    if (flag.raised()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await wakeup->sleep_until(deadline);
  }
}

}  // namespace

Wakeup::Wakeup(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}

std::shared_ptr<Wakeup> Wakeup::create(const asio::any_io_executor& executor) {
  return std::shared_ptr<Wakeup>(new Wakeup(executor));
}

void Wakeup::wake() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->sleeping_) self->sleeping_->cancel();
  });
}

asio::awaitable<void> Wakeup::sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(strand_, deadline);
  struct Sleeping {  // also undone when the sleep is destroyed unfinished
    Wakeup& wakeup;
    ~Sleeping() { wakeup.sleeping_ = nullptr; }
  };
  sleeping_ = &timer;
  Sleeping undo{*this};
  // Cancelled by wake(), or expired: either way the sleeper looks again.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

WakeList::Watch::Watch(WakeList& list, std::shared_ptr<Wakeup> wakeup) : list_(list), wakeup_(std::move(wakeup)) {
  std::lock_guard lock(list_.mutex_);
  list_.wakeups_.push_back(wakeup_);
}

WakeList::Watch::~Watch() {
  std::lock_guard lock(list_.mutex_);
  auto found = std::ranges::find(list_.wakeups_, wakeup_);
  if (found != list_.wakeups_.end()) list_.wakeups_.erase(found);
}

void WakeList::wake_all() const {
  std::lock_guard lock(mutex_);
  for (const auto& wakeup : wakeups_) wakeup->wake();
}

WakeFlag::Watch::Watch(const WakeFlag& flag, std::shared_ptr<Wakeup> wakeup)
    : state_(flag.state_), watch_(state_->waiting, std::move(wakeup)) {}

WakeFlag::WakeFlag() : state_(std::make_shared<State>()) {}

void WakeFlag::raise() const {
  if (state_->raised.exchange(true)) return;  // whoever raised it first woke everyone
  state_->waiting.wake_all();
}

asio::awaitable<bool> WakeFlag::wait_until(std::chrono::steady_clock::time_point deadline) const {
  auto executor = co_await asio::this_coro::executor;
  auto wakeup = Wakeup::create(executor);
  auto waiting = asio::co_spawn(wakeup->strand(), wait_for_flag(*this, wakeup, deadline), asio::use_awaitable);
  co_return co_await std::move(waiting);
}

}  // namespace ostrel
