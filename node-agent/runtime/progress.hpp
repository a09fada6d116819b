#pragma once
// Progress of a running shard: the phases, the update the executor hands to its sink, and the
// stage notes of the ComfyUI road, which become updates.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

enum class ShardPhase { Validating, Preparing, Downloading, Executing, Uploading, Done };

// "validating", "preparing", "downloading", "executing", "uploading", "done".
std::string_view shard_phase_text(ShardPhase phase);

struct ProgressUpdate {
  std::optional<double> eta_s;  // never filled by the executor
  std::string message;
  double elapsed_s = 0.0;  // seconds since the shard started, 2 decimals
  float progress = 0.0f;   // in [0, 1]
  ShardPhase phase = ShardPhase::Validating;

  bool operator==(const ProgressUpdate&) const = default;
};

// Called on the shard's own task, in step order; the executor never learns whether the
// update went anywhere.
using ProgressSink = std::function<void(ProgressUpdate)>;

// The monotonic clock that times a shard.
using ShardClock = std::chrono::steady_clock;

// An update with the progress clamped to [0, 1] and the elapsed time rounded to 2 decimals.
ProgressUpdate progress_update(ShardPhase phase, float progress, std::string message,
                               std::chrono::duration<double> elapsed);

// Builds the update for the time since shard_start and calls the sink once.
void emit_progress(const ProgressSink& sink, ShardPhase phase, float progress, std::string message,
                   ShardClock::time_point shard_start);

// One output image as ComfyUI names it.
struct ComfyOutputFile {
  std::string filename;
  std::string subfolder;
  std::string type;

  bool operator==(const ComfyOutputFile&) const = default;
};

// A stage message of the ComfyUI road.
struct StageNote {
  std::string message;
  std::vector<ComfyOutputFile> files;
  float progress = 0.0f;
  ShardPhase phase = ShardPhase::Validating;

  // A note without files, its progress clamped to [0, 1].
  static StageNote create(ShardPhase phase, float progress, std::string message);

  bool operator==(const StageNote&) const = default;
};

}  // namespace ostrel
