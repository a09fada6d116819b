#pragma once
// This agent's ComfyUI shards take turns. Every ComfyUI road starts by interrupting ComfyUI
// and clearing its queue, so a second shard running beside the first would kill the first
// one's prompt. A shard's run holds the turn from its input uploads to the end of its road;
// LLM shards never ask for it.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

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

  ComfyTurn() = default;
  ComfyTurn(const ComfyTurn&) = delete;
  ComfyTurn& operator=(const ComfyTurn&) = delete;

  // The one turn of the process.
  static ComfyTurn& process_wide();

  // Waits for the turn, first come first served. A waiter looks every `poll` whether the turn
  // was handed to it and whether its shard's own flags stop it (then: nothing). The flags are
  // plain atomics that wake nobody, so looking is the only way to notice them; the hand-over
  // waits for the same look, at most one poll interval, the cadence of the ComfyUI road.
  boost::asio::awaitable<std::optional<Hold>> acquire(const CancelCheck& flags, std::chrono::milliseconds poll);

  // How many shards wait for the turn now (the holder not counted).
  std::size_t waiting() const;

 private:
  struct Waiter;

  // Hands the turn to the first waiter, or frees it when nobody waits.
  void release();

  // Guards held_ and queue_ (and each waiter's granted flag); never held across a suspension.
  mutable std::mutex mutex_;
  bool held_ = false;  // stays set while the turn passes from holder to waiter
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace ostrel
