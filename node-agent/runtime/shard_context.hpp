#pragma once
// What every step of one shard's run reads: the executor's settings, the time limits of the
// steps around the road, the transport, the blocking pool for its file work and tool runs, the
// task, the progress sink and the shard's stop.

#include <cstdint>
#include <string>

#include "base/blocking.hpp"
#include "http/http.hpp"
#include "runtime/executor.hpp"
#include "runtime/progress.hpp"
#include "runtime/shard.hpp"

namespace ostrel {

// The time limits of a shard's own steps around its road, in milliseconds; tests shorten them.
struct ShardLimits {
  std::uint64_t reachability_ms = 300;        // GET of the chosen server's status path
  std::uint64_t input_download_ms = 120000;  // each input
  std::uint64_t final_upload_ms = UPLOAD_TIMEOUT_MS;  // each PUT of the final pass

  bool operator==(const ShardLimits&) const = default;
};

// Borrowed from run_shard for the length of the run; the steps hold it by reference.
struct ShardContext {
  const ExecutorConfig& config;
  const ShardLimits& limits;
  const SharedHttpTransport& http;
  BlockingPool& pool;
  const ShardTask& task;
  const ProgressSink& sink;
  const CancelCheck& stop;
  ShardClock::time_point shard_start;

  void progress(ShardPhase phase, float fraction, std::string message) const {
    emit_progress(sink, phase, fraction, std::move(message), shard_start);
  }
};

}  // namespace ostrel
