#pragma once
// The registry of running shards (task id to its stop flags), beside the executor and the
// store of finished results. One per process, shared by the agent, the session and the monitor.
//
// Lock order: the registry lock is only ever taken on its own or inside the idle machine's lock,
// and nothing else is taken while it is held; every hold is one map operation or one pass.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "protocol/inbound.hpp"
#include "runner/idempotency.hpp"
#include "runtime/cancel.hpp"
#include "runtime/executor.hpp"

namespace ostrel {

class Runner {
 public:
  Runner(std::shared_ptr<const Executor> executor, IdempotencyStore store)
      : executor_(std::move(executor)), store_(std::move(store)) {}

  const Executor& executor() const { return *executor_; }
  const IdempotencyStore& store() const { return store_; }

  // Registers the shard's flags under its task id, replacing an entry already there.
  void register_flags(const std::string& task_id, const CancelFlags& flags);

  // Removes the entry, but only when it still holds these flags: a later shard that reused
  // the task id keeps its registration.
  void unregister(const std::string& task_id, const CancelFlags& flags);

  std::size_t running_count() const;

  // Raises the cancel flag of the shard registered under the message's task id; says
  // whether there was one. The reason and the grace period are not used.
  bool cancel(const TaskCancel& message);

  // Raises the preempt flag of every registered shard, raised already or not.
  void preempt_all();

 private:
  std::shared_ptr<const Executor> executor_;
  IdempotencyStore store_;
  mutable std::mutex mutex_;  // the registry lock
  std::unordered_map<std::string, CancelFlags> running_;
};

}  // namespace ostrel
