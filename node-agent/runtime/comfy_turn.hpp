#pragma once
// This agent's ComfyUI shards take turns. Every ComfyUI road starts by interrupting ComfyUI
// and clearing its queue, so a second shard running beside the first would kill the first
// one's prompt. A shard's run holds the turn from its input uploads to the end of its road;
// LLM shards never ask for it. The executor keeps the one turn of the ComfyUI it works with.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/wake.hpp"
#include "runtime/cancel.hpp"

namespace ostrel {

class ComfyTurn {
 public:
  // The turn, given back when the hold goes away.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (turn_) turn_->release();
    }

   private:
    friend class ComfyTurn;
    explicit Hold(ComfyTurn* turn) : turn_(turn) {}
    ComfyTurn* turn_;
  };

  // Told once, as a shard starts waiting, how many shards are ahead of it, the holder counted
  // (at least 1).
  using WaitNotice = std::function<void(std::size_t ahead)>;

  ComfyTurn() = default;
  ComfyTurn(const ComfyTurn&) = delete;
  ComfyTurn& operator=(const ComfyTurn&) = delete;

  // The turn, at once when nobody holds it; else the shard queues, first come first served,
  // and is woken the moment the turn is handed to it (a release wakes that shard alone).
  // `waits` (when given) is told once as the shard starts waiting, from this call's own
  // coroutine. When the shard's stop flag is raised while it waits it leaves the queue at once
  // (nothing); a turn handed to it as it stops is passed on to the next shard rather than taken.
  boost::asio::awaitable<std::optional<Hold>> acquire(const CancelCheck& flags, WaitNotice waits = {});

  // How many shards wait for the turn now (the holder not counted).
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::shared_ptr<Wakeup> wakeup;
    bool granted = false;  // guarded by mutex_
  };

  // On the waiter's strand until it is granted the turn or stopped (nothing).
  boost::asio::awaitable<std::optional<Hold>> wait_in_queue(std::shared_ptr<Waiter> waiter, WakeFlag stop);
  // Takes a waiter that will not hold the turn out of the queue; a turn already handed to it
  // goes to the next one.
  void leave(const std::shared_ptr<Waiter>& waiter);

  // Hands the turn to the first waiter, or frees it when nobody waits.
  void release();

  // Guards held_, queue_ and each waiter's granted flag; never held across a suspension. The
  // stop flags' wake lists come after it in the lock order.
  mutable std::mutex mutex_;
  bool held_ = false;  // stays set while the turn passes from holder to waiter
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace ostrel
