/*
 * Stamps the start of a shard and assembles its final outcome. The setters fill a stored outcome
 * and return the builder so that calls chain; build then adds the times and the reproducibility
 * record. The builder keeps only a reference to its ShardStart, which must outlive it.
 */
#include "runtime/outcome.hpp"

#include <chrono>
#include <utility>

#include "base/numeric.hpp"

namespace ostrel {

ShardStart ShardStart::now(Reproducibility reproducibility) {
  return ShardStart{std::chrono::system_clock::now(), ShardClock::now(), std::move(reproducibility)};
}

OutcomeBuilder& OutcomeBuilder::status(ShardStatus status) {
  outcome_.status = status;
  return *this;
}

OutcomeBuilder& OutcomeBuilder::error(TaskError error) {
  outcome_.error = std::move(error);
  return *this;
}

OutcomeBuilder& OutcomeBuilder::artifacts(std::vector<Artifact> artifacts) {
  outcome_.artifacts = std::move(artifacts);
  return *this;
}

OutcomeBuilder& OutcomeBuilder::gpu_seconds(double seconds) {
  outcome_.gpu_seconds = seconds;
  return *this;
}

OutcomeBuilder& OutcomeBuilder::gpu_seconds_since_start() {
  // Uses the monotonic clock, so a change of the system time during the run cannot distort the
  // charge.
  return gpu_seconds(std::chrono::duration<double>(ShardClock::now() - start_.shard_start).count());
}

OutcomeBuilder& OutcomeBuilder::cold_start_s(double seconds) {
  cold_start_s_ = seconds;
  return *this;
}

OutcomeBuilder& OutcomeBuilder::stopped_by(const CancelCheck& stop, std::optional<std::string> detail) {
  // A stop that is not a preemption carries no error, so a given detail is dropped.
  if (!stop.is_preempted()) return status(ShardStatus::Cancelled);
  auto error = TaskError::from_kind(TaskErrorKind::PreemptedByHost);
  if (detail) error = std::move(error).with_detail(std::move(*detail));
  return status(ShardStatus::Preempted).error(std::move(error));
}

ShardOutcome OutcomeBuilder::build() const {
  // Fills a copy and leaves the builder as it was; a second call gives a new finished_at. Rounding
  // waits until here, so the setters keep full precision: 12.3467 becomes 12.35.
  ShardOutcome outcome = outcome_;
  outcome.metrics.started_at = format_rfc3339(start_.started);
  outcome.metrics.finished_at = now_rfc3339();
  if (cold_start_s_) outcome.metrics.cold_start_s = round_to(*cold_start_s_, 2);
  outcome.reproducibility = start_.reproducibility;
  outcome.gpu_seconds = round_to(outcome.gpu_seconds, 2);
  return outcome;
}

}  // namespace ostrel
