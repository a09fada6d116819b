#pragma once
// Waits that other threads end early, without anyone polling.
//
// A coroutine that waits for whichever comes first of several things (an item, a deadline, a
// stop, its turn) sleeps on a timer of a Wakeup, on the Wakeup's own strand. Whoever changes
// one of those things calls wake(), which posts a cancel of that timer to the strand. The
// coroutine looks at what it waits for and starts its sleep in one turn of the strand, so a
// wake-up can never fall between the look and the sleep and be lost; a spare wake-up only
// makes it look once more. The one rule for the other side: change the state first, then wake.
//
// Lock order: a WakeList's mutex is the innermost lock. It may be taken while another lock is
// held (a runner raising a shard's flags under its own), nothing is taken while it is held, and
// it is never held across a suspension.
//
// Wake-ups are posted to the sleeper's io_context, which must still exist when wake() is called;
// a sleep that is destroyed with its io_context leaves every list it was on.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace ostrel {

// One waiting coroutine's way of being woken.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // On a new strand of the executor.
  static std::shared_ptr<Wakeup> create(const boost::asio::any_io_executor& executor);

  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Where the waiting coroutine runs: its looks and its sleeps.
  const Strand& strand() const { return strand_; }

  // From any thread: the sleep under way ends now; when none is under way, nothing happens
  // (the sleeper's next look sees what changed).
  void wake();

  // On the strand only, one sleep at a time: until the deadline or a wake(), whichever first.
  boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

 private:
  explicit Wakeup(const boost::asio::any_io_executor& executor);

  Strand strand_;
  boost::asio::steady_timer* sleeping_ = nullptr;  // strand only
};

// The sleepers one change must wake: those waiting for a stop, or for room in a channel.
class WakeList {
 public:
  // Keeps a wakeup on the list while it lives. The list must outlive it.
  class Watch {
   public:
    Watch(WakeList& list, std::shared_ptr<Wakeup> wakeup);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    WakeList& list_;
    std::shared_ptr<Wakeup> wakeup_;
  };

  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;

  // From any thread: wakes every wakeup on the list now.
  void wake_all() const;

 private:
  mutable std::mutex mutex_;  // guards wakeups_
  std::vector<std::shared_ptr<Wakeup>> wakeups_;
};

// A flag raised once, from any thread, that wakes every wait watching it. Copies share one
// flag; a flag once raised stays raised.
class WakeFlag {
  struct State;

 public:
  // Keeps a wakeup woken by the flag while it lives; holds the flag, so it may outlive every
  // copy of it.
  class Watch {
   public:
    Watch(const WakeFlag& flag, std::shared_ptr<Wakeup> wakeup);

   private:
    std::shared_ptr<State> state_;  // before watch_: the list outlives the watch
    WakeList::Watch watch_;
  };

  WakeFlag();

  // A sequentially consistent read: what was stored before raise() is seen once this is true.
  bool raised() const { return state_->raised.load(); }
  void raise() const;

  // Whether both are copies of one flag.
  bool same_flag(const WakeFlag& other) const { return state_ == other.state_; }

  // True once the flag is raised, false at the deadline, whichever comes first; true at once
  // when it is raised already.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct State {
    std::atomic<bool> raised{false};
    WakeList waiting;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ostrel
