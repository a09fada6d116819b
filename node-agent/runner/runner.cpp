/*
 * Guards one map from task id to stop flags with a mutex held for each whole operation. Stopping a
 * shard only raises its flags; the entry stays, and is counted, until unregister is called with
 * those same flags.
 */
#include "runner/runner.hpp"

namespace ostrel {

void Runner::register_flags(const std::string& task_id, const CancelFlags& flags) {
  std::lock_guard lock(mutex_);
  running_.insert_or_assign(task_id, flags);
}

void Runner::unregister(const std::string& task_id, const CancelFlags& flags) {
  std::lock_guard lock(mutex_);
  if (auto found = running_.find(task_id); found != running_.end() && found->second.same_flags(flags)) {
    running_.erase(found);
  }
}

std::size_t Runner::running_count() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

bool Runner::cancel(const TaskCancel& message) {
  std::lock_guard lock(mutex_);
  auto found = running_.find(message.task_id);
  if (found == running_.end()) return false;
  found->second.cancel();
  return true;
}

void Runner::preempt_all() {
  std::lock_guard lock(mutex_);
  // Reaches the shards registered at this moment; one registered after the lock is released keeps
  // its flag lowered.
  for (auto& [task_id, flags] : running_) flags.preempt();
}

}  // namespace ostrel
