#pragma once
// The seam through which the agent runs shards, and the executor's settings. The agent builds
// one executor at start-up; the runner holds it and every shard shares it read-only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancel.hpp"
#include "runtime/progress.hpp"
#include "runtime/shard.hpp"
#include "state/state_folder.hpp"

namespace ostrel {

struct ExecutorConfig {
  std::string comfy_url = "http://127.0.0.1:8188";
  std::string llm_url = "http://127.0.0.1:11434";
  std::filesystem::path work_dir = "/tmp/ostrel-work";  // downloaded inputs and produced files
  std::optional<std::string> comfy_ws_url;              // derived from comfy_url when absent
  std::chrono::milliseconds poll_interval{500};          // between ComfyUI queue polls
  std::chrono::seconds max_wait{21600};                  // a ComfyUI run; also an LLM request's limit
  std::uint64_t vram_mb = 0;                             // 0: unknown, no VRAM check
  double min_free_disk_gb = 1.0;                         // GB of 10^9 bytes
  bool record_samples = true;                            // finished shards feed the speed histories
  StateFolder state{"/tmp/ostrel-state"};                // where those histories are kept

  bool operator==(const ExecutorConfig&) const = default;
};

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs one shard to its end. Every failure, stop or refusal is reported in the outcome, never
  // as an error of the call. The sink is called on the awaiting task, in step order. The task
  // and the flags are borrowed: the caller awaits the call at once and keeps them until then.
  virtual boost::asio::awaitable<ShardOutcome> run_shard(const ShardTask& task, ProgressSink progress,
                                                         const CancelCheck& flags) const = 0;
};

}  // namespace ostrel
