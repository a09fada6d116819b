#pragma once
// The two conversions between the hub protocol and the shard executor. Neither fails.

#include <cstdint>
#include <string>

#include "protocol/outbound.hpp"
#include "protocol/task_assign.hpp"
#include "runtime/shard.hpp"

namespace ostrel {

// The executor's view of an accepted assignment: copies of what it uses, with absent lists
// made empty and the upload description reduced to its method and url.
ShardTask build_shard_input(const TaskAssign& assign);

// TaskResult::from_outcome. The result record lives in the protocol library, below the
// runtime that defines the outcome, so the conversion lives here. Metrics and reproducibility
// are always written; artifacts only when there are any, the error only when there is one.
TaskResult task_result_from_outcome(std::string task_id, std::uint32_t attempt, std::uint32_t shard_index,
                                    const ShardOutcome& outcome);

}  // namespace ostrel
