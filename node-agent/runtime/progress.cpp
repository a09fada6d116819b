/*
 * Builds progress updates and stage notes, with both kinds passing through the same clamp, so 1.2
 * becomes 1.0 and -0.1 becomes 0.0. emit_progress measures the elapsed time and hands the finished
 * update to the sink.
 */
#include "runtime/progress.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "base/numeric.hpp"

namespace ostrel {
namespace {

float clamp_progress(float progress) { return std::clamp(progress, 0.0f, 1.0f); }

}  // namespace

std::string_view shard_phase_text(ShardPhase phase) {
  // Indexed by the enum's value, so the order must match ShardPhase, and a new phase needs its
  // text here.
  static constexpr std::array<std::string_view, 6> kTexts{"validating", "preparing", "downloading",
                                                          "executing",  "uploading", "done"};
  return kTexts[static_cast<std::size_t>(phase)];
}

ProgressUpdate progress_update(ShardPhase phase, float progress, std::string message,
                               std::chrono::duration<double> elapsed) {
  return ProgressUpdate{std::nullopt, std::move(message), round_to(elapsed.count(), 2), clamp_progress(progress),
                        phase};
}

void emit_progress(const ProgressSink& sink, ShardPhase phase, float progress, std::string message,
                   ShardClock::time_point shard_start) {
  // The sink must hold a callable: calling an empty std::function throws.
  sink(progress_update(phase, progress, std::move(message), ShardClock::now() - shard_start));
}

StageNote StageNote::create(ShardPhase phase, float progress, std::string message) {
  return StageNote{std::move(message), {}, clamp_progress(progress), phase};
}

}  // namespace ostrel
