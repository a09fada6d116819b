#pragma once
// How a shard's run ends: what a step that ends it early reports, and the one builder every
// outcome is made with. Steps and roads never build outcomes themselves; they hand back their
// result, a stop or an error, and the run turns that into the outcome with the times it keeps.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "runtime/cancel.hpp"
#include "runtime/progress.hpp"
#include "runtime/shard.hpp"
#include "runtime/task_error.hpp"

namespace ostrel {

// The values fixed when a shard starts that every outcome of it carries.
struct ShardStart {
  SystemTime started;                  // wall clock: the outcome's started_at
  ShardClock::time_point shard_start;  // monotonic: elapsed times and early GPU seconds
  Reproducibility reproducibility;

  // Now, with the given record.
  static ShardStart now(Reproducibility reproducibility);
};

// The shard's stop ended a step. A preempted outcome's error then carries the detail, when the
// step that saw the stop has one to add.
struct ShardStopped {
  std::optional<std::string> detail;
};

// An error that fails the shard. A road's error is charged on the road clock, except one that
// the road marks as charged from the shard's start (a lost output download).
struct ShardFailed {
  TaskError error;
  bool charged_from_shard_start = false;
};

using ShardEnd = std::variant<ShardStopped, ShardFailed>;

// What a step gives: its value, or why the shard ends here.
template <class T>
using Step = std::expected<T, ShardEnd>;

inline std::unexpected<ShardEnd> step_failed(TaskError error) {
  return std::unexpected<ShardEnd>(ShardFailed{std::move(error)});
}
inline std::unexpected<ShardEnd> step_stopped(std::optional<std::string> detail = std::nullopt) {
  return std::unexpected<ShardEnd>(ShardStopped{std::move(detail)});
}

// Builds one outcome, field by field. What is not set stays as a failed outcome leaves it: no
// artifacts, no error, no GPU seconds, no cold start, no peak VRAM.
class OutcomeBuilder {
 public:
  explicit OutcomeBuilder(const ShardStart& start) : start_(start) {}

  OutcomeBuilder& status(ShardStatus status);
  OutcomeBuilder& error(TaskError error);
  OutcomeBuilder& artifacts(std::vector<Artifact> artifacts);
  OutcomeBuilder& gpu_seconds(double seconds);
  OutcomeBuilder& gpu_seconds_since_start();
  OutcomeBuilder& cold_start_s(double seconds);
  // Preempted, with the preempted_by_host error (and the detail, if any), when the stop says
  // preempted; else cancelled without an error.
  OutcomeBuilder& stopped_by(const CancelCheck& stop, std::optional<std::string> detail = std::nullopt);

  // started_at from the start, finished_at now; GPU seconds and a cold start rounded to 2 decimals.
  ShardOutcome build() const;

 private:
  const ShardStart& start_;
  ShardOutcome outcome_;
  std::optional<double> cold_start_s_;
};

}  // namespace ostrel
