#include "runtime/comfy_turn.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel {

namespace asio = boost::asio;

asio::awaitable<std::optional<ComfyTurn::Hold>> ComfyTurn::acquire(const CancelCheck& flags, WaitNotice waits) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(Waiter{Wakeup::create(executor), false});
  std::size_t ahead = 0;
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return Hold(this);
    }
    queue_.push_back(waiter);
    ahead = queue_.size();  // those before it and the holder
  }
  if (waits) waits(ahead);
  auto waiting =
      asio::co_spawn(waiter->wakeup->strand(), wait_in_queue(waiter, flags.stop_flag()), asio::use_awaitable);
  co_return co_await std::move(waiting);
}

asio::awaitable<std::optional<ComfyTurn::Hold>> ComfyTurn::wait_in_queue(std::shared_ptr<Waiter> waiter,
                                                                         WakeFlag stop) {
  // A wait destroyed unfinished (its io_context going away) leaves the queue as a stopped one.
  struct Queued {
    ComfyTurn& turn;
    const std::shared_ptr<Waiter>& waiter;
    bool left = false;
    ~Queued() {
      if (!left) turn.leave(waiter);
    }
  };
  Queued queued{*this, waiter};
  // Watching before the first look, so a stop raised between a look and the sleep still wakes it.
  WakeFlag::Watch watch(stop, waiter->wakeup);
  for (;;) {
    if (stop.raised()) {
      queued.left = true;
      leave(waiter);
      co_return std::nullopt;
    }
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) {  // a stop raised from here on is the holder's to notice
        queued.left = true;
        co_return Hold(this);
      }
    }
    // Woken only by its own stop or by the turn handed to it.
    co_await waiter->wakeup->sleep_until(std::chrono::steady_clock::time_point::max());
  }
}

void ComfyTurn::leave(const std::shared_ptr<Waiter>& waiter) {
  std::unique_lock lock(mutex_);
  if (waiter->granted) {
    // Handed the turn as it stopped: pass it on rather than take it.
    lock.unlock();
    release();
    return;
  }
  std::erase(queue_, waiter);
}

std::size_t ComfyTurn::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ComfyTurn::release() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  auto next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->wakeup->wake();
}

}  // namespace ostrel
