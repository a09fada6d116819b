#pragma once
// The production executor: a shard's run, the steps around the two roads. It checks that this
// machine can take the shard, fetches and verifies the inputs, hands the work to the ComfyUI or
// the LLM road, makes sure every produced file reaches the upload target, reports progress on
// the way, charges the road's time and feeds the benchmark history. The run alone turns what
// its steps give back into the shard's outcome.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "runtime/comfy.hpp"
#include "runtime/comfy_turn.hpp"
#include "runtime/executor.hpp"
#include "runtime/shard.hpp"
#include "runtime/shard_context.hpp"

namespace ostrel {

// "已超预算 600s，本分片按 700.0s 结算": the budget in its shortest decimal form, the charge
// with one decimal.
std::string budget_notice(double max_gpu_seconds, double gpu_seconds);

class ShardExecutor final : public Executor {
 public:
  // The file work and tool runs of every shard go to the pool, which must outlive the executor.
  ShardExecutor(ExecutorConfig config, SharedHttpTransport http, BlockingPool& pool, ShardLimits limits = {});

  boost::asio::awaitable<ShardOutcome> run_shard(const ShardTask& task, ProgressSink progress,
                                                 const CancelCheck& flags) const override;

  const ExecutorConfig& config() const { return config_; }
  // The turn that this executor's ComfyUI shards take.
  const ComfyTurn& comfy_turn() const { return comfy_turn_; }

 private:
  ExecutorConfig config_;
  SharedHttpTransport http_;
  BlockingPool& pool_;
  ShardLimits limits_;
  // What the ComfyUI shards share, since they all go to the one ComfyUI of config_: the turn
  // they take and the models it was last told to unload for. Mutable: every shard's run takes
  // part in both, and each guards itself.
  mutable ComfyTurn comfy_turn_;
  mutable LastModelKey last_model_key_;
};

}  // namespace ostrel
