#pragma once
// The executor's stop seam. The agent makes one CancelFlags pair per shard; the runner keeps a
// copy under the task id and raises its flags from other tasks, the executor reads them and
// waits on them.

#include <atomic>
#include <memory>

#include "base/wake.hpp"

namespace ostrel {

class CancelCheck {
 public:
  virtual ~CancelCheck() = default;

  // The hub sent task.cancel for this shard.
  virtual bool is_cancelled() const = 0;
  // The node's owner needs the machine back.
  virtual bool is_preempted() const = 0;
  // Raised by either: what a wait watches to end at once when the shard must stop (a channel's
  // receive_until, the ComfyUI turn, WakeFlag::wait_until). Once it reads raised, the flag
  // that raised it reads raised too.
  virtual const WakeFlag& stop_flag() const = 0;

  // What the executor asks at each of its stop points.
  bool should_stop() const { return is_cancelled() || is_preempted(); }
};

// Two shared flags, both lowered when made, and the stop flag that either raises. Copies share
// all three; a flag once raised stays raised. Raising and reading are sequentially consistent
// atomics, and raising wakes every wait on the stop flag (from any thread; see base/wake.hpp).
class CancelFlags final : public CancelCheck {
 public:
  CancelFlags() : flags_(std::make_shared<Flags>()) {}

  bool is_cancelled() const override { return flags_->cancelled.load(); }
  bool is_preempted() const override { return flags_->preempted.load(); }
  const WakeFlag& stop_flag() const override { return flags_->stop; }

  // Which flag first, then the wake-up: a woken wait reads which one it was.
  void cancel() const {
    flags_->cancelled.store(true);
    flags_->stop.raise();
  }
  void preempt() const {
    flags_->preempted.store(true);
    flags_->stop.raise();
  }

  // Whether both are copies of one pair.
  bool same_flags(const CancelFlags& other) const { return flags_ == other.flags_; }

 private:
  struct Flags {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> preempted{false};
    WakeFlag stop;
  };
  std::shared_ptr<Flags> flags_;
};

}  // namespace ostrel
