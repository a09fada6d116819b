#include "runtime/shard_executor.hpp"

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "runtime/llm.hpp"
#include "runtime/outcome.hpp"
#include "runtime/shard_checks.hpp"
#include "runtime/shard_inputs.hpp"
#include "runtime/upload.hpp"
#include "runtime/work_dir.hpp"
#include "state/bench_history.hpp"

namespace ostrel {
namespace {

Reproducibility reproducibility_of(const ShardTask& task) {
  Reproducibility record;
  record.seed = workflow_seed(task.workflow.body);
  record.workflow_sha256 = workflow_sha256(task.workflow.body);
  for (const auto& model : task.requires_.models) record.model_hashes.push_back(model.sha256);
  return record;
}

double seconds_since(ShardClock::time_point from) {
  return std::chrono::duration<double>(ShardClock::now() - from).count();
}

// The times the run measures around a road.
struct RoadTimes {
  double cold_start_s = 0.0;  // shard start to road start, unrounded
  double gpu_seconds = 0.0;   // the road's own time: what is charged
};

// What a ComfyUI shard takes part in beside its own run: the executor's turn and model key.
struct ComfyShare {
  ComfyTurn& turn;
  LastModelKey& last_models;
};

// One run of run_shard: the steps in the order they run, and the outcomes they end in.
class ShardRun {
 public:
  ShardRun(const ShardContext& shard, ShardStart start, ComfyShare comfy)
      : shard_(shard), start_(std::move(start)), comfy_(comfy) {}

  boost::asio::awaitable<ShardOutcome> run() {
    auto outcome = co_await run_steps();
    if (!own_files_.empty()) {
      auto remove = [&files = own_files_] { files.remove_all(); };
      co_await shard_.pool.run(std::move(remove));
    }
    co_return outcome;
  }

 private:
  boost::asio::awaitable<ShardOutcome> run_steps() {
    shard_.progress(ShardPhase::Validating, 0.0f, "校验本机能力与设施可用性");
    if (auto error = check_vram(shard_.config, shard_.task)) co_return failed(std::move(*error));
    auto road = road_for(shard_.task.workflow.format);
    if (!road) co_return failed(unsupported_format(shard_.task.workflow.format));
    if (auto error = co_await check_reachable(shard_, *road)) co_return failed(std::move(*error));
    if (auto error = co_await check_free_disk(shard_)) co_return failed(std::move(*error));
    auto inputs = co_await fetch_inputs(shard_, own_files_);
    if (!inputs) co_return ended(std::move(inputs.error()));

    RoadTimes times;
    Step<std::vector<Artifact>> artifacts;
    if (*road == Road::Comfy) {
      // ComfyUI shards of this agent take turns (each road begins by clearing ComfyUI's
      // queue), from the input uploads to the end of the road. A stop while the shard waits
      // ends the wait at once; once it holds the turn, a stop is seen at the prompt's wait, so
      // the uploads and the road's first requests go out as they would anyway.
      ComfyTurn::WaitNotice log_wait = [this](std::size_t ahead) { log_waiting(ahead); };
      auto turn = co_await comfy_.turn.acquire(shard_.stop, log_wait);
      if (!turn) co_return ended(ShardStopped{});
      if (auto end = co_await upload_inputs(*inputs)) co_return ended(std::move(*end));
      artifacts = co_await on_road_clock(times, ShardPhase::Preparing, 0.15f, "提交到本地 ComfyUI", [this] {
        return run_comfy_workflow(shard_, comfy_.last_models);
      });
    } else {
      artifacts = co_await on_road_clock(times, ShardPhase::Executing, 0.2f, "本地 LLM 推理中",
                                         [this] { return run_llm_chat(shard_); });
    }
    if (!artifacts) co_return ended_on_road(std::move(artifacts.error()), times);
    co_return co_await finish(std::move(*artifacts), times);
  }

  // --- the outcomes -------------------------------------------------------------------------

  OutcomeBuilder outcome() const { return OutcomeBuilder(start_); }

  ShardOutcome failed(TaskError error) const {
    return outcome().status(ShardStatus::Failed).error(std::move(error)).gpu_seconds_since_start().build();
  }

  // A step other than the road stopped or failed: charged from the shard's start.
  ShardOutcome ended(ShardEnd end) const {
    if (auto* failure = std::get_if<ShardFailed>(&end)) return failed(std::move(failure->error));
    return outcome().stopped_by(shard_.stop).gpu_seconds_since_start().build();
  }

  // The road stopped or failed: charged on the road clock unless the road says otherwise.
  ShardOutcome ended_on_road(ShardEnd end, const RoadTimes& times) const {
    if (auto* stopped = std::get_if<ShardStopped>(&end)) {
      return outcome().stopped_by(shard_.stop, std::move(stopped->detail)).gpu_seconds(times.gpu_seconds).build();
    }
    auto& failure = std::get<ShardFailed>(end);
    if (failure.charged_from_shard_start) return failed(std::move(failure.error));
    return outcome().status(ShardStatus::Failed).error(std::move(failure.error)).gpu_seconds(times.gpu_seconds).build();
  }

  // --- the steps ----------------------------------------------------------------------------

  // For the person running the node only: the hub hears nothing of the wait.
  void log_waiting(std::size_t ahead) const {
    log_fmt("分片 {}#{} 排队等待本地 ComfyUI（前面还有 {} 个分片）", shard_.task.task_id, shard_.task.shard_index,
            ahead);
  }

  // Sends the verified inputs to ComfyUI, which the workflow names them by. Each runs to its
  // end: a stop raised meanwhile is the road's to see.
  boost::asio::awaitable<std::optional<ShardEnd>> upload_inputs(const std::vector<VerifiedInput>& inputs) const {
    auto comfy = ServiceClient::create(shard_.config.comfy_url, shard_.http);
    for (const auto& input : inputs) {
      auto uploaded = co_await upload_input_image(comfy, input.name, input.file, input.sha256);
      if (!uploaded) {
        shard_.progress(ShardPhase::Preparing, 0.12f, "输入上传失败：" + uploaded.error().message);
        co_return ShardFailed{std::move(uploaded.error())};
      }
    }
    co_return std::nullopt;
  }

  // Runs the road with the cold start and the road clock taken around it.
  template <class Road>
  boost::asio::awaitable<Step<std::vector<Artifact>>> on_road_clock(RoadTimes& times, ShardPhase phase, float fraction,
                                                                    const char* message, Road road) const {
    times.cold_start_s = seconds_since(start_.shard_start);
    auto road_start = ShardClock::now();
    shard_.progress(phase, fraction, message);
    auto running = road();
    auto artifacts = co_await std::move(running);
    times.gpu_seconds = seconds_since(road_start);
    co_return artifacts;
  }

  boost::asio::awaitable<ShardOutcome> finish(std::vector<Artifact> artifacts, const RoadTimes& times) const {
    const auto& task = shard_.task;
    if (task.max_gpu_seconds && times.gpu_seconds > *task.max_gpu_seconds) {
      // Only a notice: the charge stays the measured time.
      shard_.progress(ShardPhase::Uploading, 0.95f, budget_notice(*task.max_gpu_seconds, times.gpu_seconds));
    }
    if (task.artifact_upload) {
      auto unsent = co_await final_upload_pass(shard_, artifacts);
      if (unsent && std::holds_alternative<ShardStopped>(*unsent)) co_return ended(std::move(*unsent));
      if (unsent) {
        // Files that reached the target are still listed: the hub may hold some of them.
        co_return outcome()
            .status(ShardStatus::Failed)
            .error(std::move(std::get<ShardFailed>(*unsent).error))
            .artifacts(std::move(artifacts))
            .gpu_seconds(times.gpu_seconds)
            .cold_start_s(times.cold_start_s)
            .build();
      }
    }
    shard_.progress(ShardPhase::Done, 1.0f, "分片完成");
    if (shard_.config.record_samples && task.task_kind == "image.generate" &&
        is_sd15_512_workflow(task.workflow.body)) {
      auto record = [file = shard_.config.state.bench_history_file(), seconds = times.gpu_seconds,
                     template_id = task.workflow.template_id] {
        record_bench_sample(file, seconds, now_rfc3339(), template_id);
      };
      co_await shard_.pool.run(std::move(record));
    }
    co_return outcome()
        .status(ShardStatus::Succeeded)
        .artifacts(std::move(artifacts))
        .gpu_seconds(times.gpu_seconds)
        .cold_start_s(times.cold_start_s)
        .build();
  }

  const ShardContext& shard_;
  const ShardStart start_;
  const ComfyShare comfy_;
  ShardFiles own_files_;  // the inputs' own copies
};

}  // namespace

std::string budget_notice(double max_gpu_seconds, double gpu_seconds) {
  // fmt's plain form of a double is its shortest round-trip text, whole numbers without ".0".
  return fmt::format("已超预算 {}s，本分片按 {:.1f}s 结算", max_gpu_seconds, gpu_seconds);
}

ShardExecutor::ShardExecutor(ExecutorConfig config, SharedHttpTransport http, BlockingPool& pool, ShardLimits limits)
    : config_(std::move(config)), http_(std::move(http)), pool_(pool), limits_(limits) {
  // What a killed run left half-written; the work folder keeps everything else.
  remove_left_temporaries(config_.work_dir);
}

boost::asio::awaitable<ShardOutcome> ShardExecutor::run_shard(const ShardTask& task, ProgressSink progress,
                                                              const CancelCheck& flags) const {
  ShardStart start = ShardStart::now(reproducibility_of(task));
  ShardContext shard{config_, limits_, http_, pool_, task, progress, flags, start.shard_start};
  ShardRun run(shard, std::move(start), ComfyShare{comfy_turn_, last_model_key_});
  co_return co_await run.run();
}

}  // namespace ostrel
