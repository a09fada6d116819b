#pragma once
// The conversions between the hub protocol and the shard executor, both ways: the assignment
// into the executor's task, and what the executor reports (progress, the outcome, a refusal at
// the gate) into the messages the hub reads. None fails.

#include <cstdint>
#include <string>

#include "protocol/outbound.hpp"
#include "protocol/task_assign.hpp"
#include "runtime/progress.hpp"
#include "runtime/shard.hpp"
#include "runtime/task_error.hpp"

namespace ostrel {

// The executor's view of an accepted assignment: copies of what it uses, with absent lists
// made empty and the upload description reduced to its method and url.
ShardTask build_shard_input(const TaskAssign& assign);

// TaskResult::from_outcome. The result record lives in the protocol library, below the
// runtime that defines the outcome, so the conversion lives here. Metrics and reproducibility
// are always written; artifacts only when there are any, the error only when there is one.
TaskResult task_result_from_outcome(std::string task_id, std::uint32_t attempt, std::uint32_t shard_index,
                                    const ShardOutcome& outcome);

// The task.progress payload of one update: both second counts carry the update's elapsed time.
TaskProgress task_progress_from_update(std::string task_id, std::uint32_t attempt, std::uint32_t shard_index,
                                       ProgressUpdate update);

// The task.result payload of an assignment refused at the gate: preempted, no GPU seconds, the
// error, and no artifacts, metrics or reproducibility.
TaskResult refused_task_result(std::string task_id, std::uint32_t attempt, std::uint32_t shard_index,
                               const TaskError& error);

}  // namespace ostrel
