#include "runtime/comfy_turn.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel {

namespace asio = boost::asio;

// A waiting shard; release() marks the first one granted, and it notices at its next look.
struct ComfyTurn::Waiter {
  bool granted = false;
};

ComfyTurn& ComfyTurn::process_wide() {
  static ComfyTurn turn;
  return turn;
}

asio::awaitable<std::optional<ComfyTurn::Hold>> ComfyTurn::acquire(const CancelCheck& flags,
                                                                   std::chrono::milliseconds poll) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return Hold(this);
    }
    queue_.push_back(waiter);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) co_return Hold(this);
    }
    if (flags.should_stop()) {
      std::unique_lock lock(mutex_);
      if (!waiter->granted) {
        std::erase(queue_, waiter);
        co_return std::nullopt;
      }
      // Granted while the flags were read: pass the turn on rather than take it.
      lock.unlock();
      release();
      co_return std::nullopt;
    }
    timer.expires_after(poll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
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
  queue_.front()->granted = true;
  queue_.pop_front();
}

}  // namespace ostrel
