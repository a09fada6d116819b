#pragma once
// The executor's stop seam. The agent makes one CancelFlags pair per shard; the runner keeps a
// copy under the task id and raises its flags from other tasks, the executor reads them.

#include <atomic>
#include <memory>

namespace ostrel {

class CancelCheck {
 public:
  virtual ~CancelCheck() = default;

  // The hub sent task.cancel for this shard.
  virtual bool is_cancelled() const = 0;
  // The node's owner needs the machine back.
  virtual bool is_preempted() const = 0;

  // What the executor asks at each of its stop points.
  bool should_stop() const { return is_cancelled() || is_preempted(); }
};

// Two shared flags, both lowered when made. Copies share the same two flags; a flag once
// raised stays raised. Raising and reading are sequentially consistent atomics: no lock.
class CancelFlags final : public CancelCheck {
 public:
  CancelFlags() : flags_(std::make_shared<Flags>()) {}

  bool is_cancelled() const override { return flags_->cancelled.load(); }
  bool is_preempted() const override { return flags_->preempted.load(); }

  void cancel() const { flags_->cancelled.store(true); }
  void preempt() const { flags_->preempted.store(true); }

  // Whether both are copies of one pair.
  bool same_flags(const CancelFlags& other) const { return flags_ == other.flags_; }

 private:
  struct Flags {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> preempted{false};
  };
  std::shared_ptr<Flags> flags_;
};

}  // namespace ostrel
