#include "runtime/shard_executor.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "bench/history.hpp"
#include "bench/state_home.hpp"
#include "runtime/comfy.hpp"
#include "runtime/comfy_turn.hpp"
#include "runtime/file_names.hpp"
#include "runtime/llm.hpp"
#include "runtime/upload.hpp"
#include "runtime/work_dir.hpp"

namespace ostrel {
namespace {

// How many characters of a refusing upload reply the final pass quotes.
constexpr std::size_t kRefusalDetailChars = 200;

enum class Road { Comfy, Llm };

std::optional<Road> road_for(std::string_view format) {
  if (format == "comfyui_api") return Road::Comfy;
  if (format == "openai_chat") return Road::Llm;
  return std::nullopt;
}

Reproducibility reproducibility_of(const ShardTask& task) {
  Reproducibility record;
  record.seed = workflow_seed(task.workflow.body);
  record.workflow_sha256 = workflow_sha256(task.workflow.body);
  for (const auto& model : task.requires_.models) record.model_hashes.push_back(model.sha256);
  return record;
}

// A GET without headers or body.
HttpRequest get_request(std::string url, std::uint64_t timeout_ms) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout_ms = timeout_ms;
  return request;
}

double seconds_since(ShardClock::time_point from) {
  return std::chrono::duration<double>(ShardClock::now() - from).count();
}

// Appends the bench sample of a timed 512 × 512 image shard; a failed write is dropped.
void record_bench_sample(double seconds, const std::optional<std::string>& template_id) {
  auto path = bench_history_path();
  auto turn = lock_file_updates(path);
  History history = History::load(path);
  history.record(seconds, now_rfc3339(), template_id);
  (void)history.save(path);
}

// What one road gave, with the times the shard's run measured around it.
struct RoadRun {
  ComfyRoadResult result;
  double cold_start_s = 0.0;  // shard start to road start, unrounded
  double gpu_seconds = 0.0;   // the road's own time: what is charged
};

// A shard that ended before its road finished: the outcome is ready.
template <class T>
using OrEnded = std::expected<T, ShardOutcome>;

// One run of run_shard: the values its steps share, and the steps in the order they run.
class ShardRun {
 public:
  ShardRun(const ExecutorConfig& config, const ShardLimits& limits, const SharedHttpTransport& http,
           const ShardTask& task, const ProgressSink& sink, const CancelCheck& flags)
      : config_(config),
        limits_(limits),
        http_(http),
        task_(task),
        sink_(sink),
        flags_(flags),
        start_{std::chrono::system_clock::now(), ShardClock::now(), reproducibility_of(task)} {}

  boost::asio::awaitable<ShardOutcome> run() {
    progress(ShardPhase::Validating, 0.0f, "校验本机能力与设施可用性");
    if (auto error = check_vram()) co_return fail(std::move(*error));
    auto road = road_for(task_.workflow.format);
    if (!road) {
      co_return fail(TaskError::from_kind(TaskErrorKind::Internal)
                         .with_detail("不支持的 workflow.format: " + task_.workflow.format));
    }
    if (auto error = co_await check_reachable(*road)) co_return fail(std::move(*error));
    if (auto error = co_await check_free_disk()) co_return fail(std::move(*error));
    auto inputs = co_await fetch_inputs();
    if (!inputs) co_return std::move(inputs.error());

    OrEnded<RoadRun> ran;
    if (*road == Road::Comfy) {
      ran = co_await run_comfy_road(*inputs);
    } else {
      ran = co_await run_llm_road();
    }
    if (!ran) co_return std::move(ran.error());
    if (auto* ended = std::get_if<ShardOutcome>(&ran->result)) co_return std::move(*ended);
    if (auto* error = std::get_if<TaskError>(&ran->result)) co_return road_failure(std::move(*error), *ran);
    co_return co_await finish(std::get<std::vector<Artifact>>(std::move(ran->result)), *ran);
  }

 private:
  void progress(ShardPhase phase, float fraction, std::string message) const {
    emit_progress(sink_, phase, fraction, std::move(message), start_.shard_start);
  }

  ShardOutcome fail(TaskError error) const {
    return ShardOutcome::create(ShardStatus::Failed, {}, std::move(error), seconds_since(start_.shard_start),
                                start_.started, std::nullopt, std::nullopt, start_.reproducibility);
  }

  ShardOutcome stopped() const {
    return ShardOutcome::stopped(flags_, start_.started, start_.shard_start, start_.reproducibility);
  }

  // --- checks -------------------------------------------------------------------------------

  std::optional<TaskError> check_vram() const {
    auto required = task_.requires_.min_vram_mb;
    if (!required || config_.vram_mb == 0 || config_.vram_mb >= *required) return std::nullopt;
    return TaskError::create(TaskErrorKind::Oom,
                             fmt::format("任务要求显存 ≥{}MB，本机可用 {}MB", *required, config_.vram_mb));
  }

  boost::asio::awaitable<std::optional<TaskError>> check_reachable(Road road) const {
    if (road == Road::Comfy) {
      auto inner = co_await comfy_status_error();
      if (!inner) co_return std::nullopt;
      co_return TaskError::create(TaskErrorKind::FacilityUnreachable, "本地 ComfyUI 不可达")
          .with_detail(fmt::format("{}: {}", config_.comfy_url, inner->message));
    }
    // Every value a co_await takes is built in a named local first: g++ 12 mishandles
    // temporaries that live across a suspension.
    std::string models_url = ServiceClient::create(config_.llm_url, http_).url("/v1/models");
    auto reply = co_await get(std::move(models_url), limits_.reachability_ms);
    // Any answer below 500 shows a server there: one without /v1/models answers 404.
    if (reply && reply->status < 500) co_return std::nullopt;
    co_return TaskError::create(TaskErrorKind::FacilityUnreachable, "本地 LLM 设施不可达").with_detail(config_.llm_url);
  }

  // Why ComfyUI's status reply does not show a working ComfyUI, or nothing when it does.
  boost::asio::awaitable<std::optional<TaskError>> comfy_status_error() const {
    std::string stats_url = ServiceClient::create(config_.comfy_url, http_).url("/system_stats");
    auto reply = co_await get(std::move(stats_url), limits_.reachability_ms);
    if (!reply) co_return TaskError::from_http_error(reply.error());
    if (!reply->is_success()) co_return TaskError::from_http_status(reply->status, reply->text());
    if (!reply->json()) co_return TaskError::from_kind(TaskErrorKind::Internal).with_detail("system_stats 非 JSON");
    co_return std::nullopt;
  }

  boost::asio::awaitable<std::optional<TaskError>> check_free_disk() const {
    auto free_gb = co_await free_disk_gb(config_.work_dir);
    if (!free_gb || *free_gb >= config_.min_free_disk_gb) co_return std::nullopt;
    co_return TaskError::create(TaskErrorKind::DiskFull, fmt::format("工作目录剩余空间 {:.2f}GB，低于 {:.2f}GB", *free_gb,
                                                                     config_.min_free_disk_gb));
  }

  boost::asio::awaitable<HttpResult> get(std::string url, std::uint64_t timeout_ms) const {
    HttpRequest request = get_request(std::move(url), timeout_ms);
    co_return co_await http_->send(std::move(request));
  }

  // --- inputs -------------------------------------------------------------------------------

  // Every input downloaded, verified and stored in the work folder, in the task's order. A name
  // that could lead out of the folder fails the shard before anything is fetched.
  boost::asio::awaitable<OrEnded<std::vector<VerifiedInput>>> fetch_inputs() const {
    std::vector<VerifiedInput> fetched;
    const auto& inputs = task_.inputs;
    if (inputs.empty()) co_return fetched;
    progress(ShardPhase::Downloading, 0.05f, fmt::format("拉取 {} 个输入文件", inputs.size()));
    std::vector<std::string> names;
    for (const auto& input : inputs) {
      auto name = safe_file_name(input.name);
      if (!name) co_return std::unexpected(fail(unsafe_input_name(input.name)));
      names.push_back(std::move(*name));
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (flags_.should_stop()) co_return std::unexpected(stopped());
      auto bytes = co_await download_input(*http_, inputs[i], limits_.input_download_ms);
      if (!bytes) co_return std::unexpected(fail(std::move(bytes.error())));
      if (auto error = store_input(names[i], *bytes)) co_return std::unexpected(fail(std::move(*error)));
      fetched.push_back({std::move(names[i]), std::move(*bytes)});
      float fraction = std::min(1.0f, 0.05f + 0.05f * static_cast<float>(i + 1) / static_cast<float>(inputs.size()));
      progress(ShardPhase::Downloading, fraction, "已拉取 " + inputs[i].name);
    }
    co_return fetched;
  }

  static TaskError unsafe_input_name(std::string_view name) {
    return TaskError::from_kind(TaskErrorKind::Internal).with_detail("输入文件名不安全: " + debug_quoted(name));
  }

  // A failed write fails the shard: the workflow must not run on whatever the folder held.
  std::optional<TaskError> store_input(const std::string& name, std::string_view bytes) const {
    ensure_dir(config_.work_dir);  // a failure shows in the write below
    auto written = write_file_bytes(config_.work_dir / name, bytes);
    if (written) return std::nullopt;
    return TaskError::from_kind(TaskErrorKind::Internal).with_detail("输入文件写入失败: " + written.error());
  }

  // --- roads --------------------------------------------------------------------------------

  // ComfyUI shards of this agent take turns (each road begins by clearing ComfyUI's queue),
  // from the input uploads to the end of the road.
  boost::asio::awaitable<OrEnded<RoadRun>> run_comfy_road(const std::vector<VerifiedInput>& inputs) const {
    auto turn = co_await ComfyTurn::process_wide().acquire(flags_, config_.poll_interval);
    if (!turn) co_return std::unexpected(stopped());
    auto comfy = ServiceClient::create(config_.comfy_url, http_);
    for (const auto& input : inputs) {
      auto uploaded = co_await upload_input_image(comfy, input.name, input.bytes);
      if (!uploaded) {
        progress(ShardPhase::Preparing, 0.12f, "输入上传失败：" + uploaded.error().message);
        co_return std::unexpected(fail(std::move(uploaded.error())));
      }
    }
    RoadRun ran;
    ran.cold_start_s = seconds_since(start_.shard_start);
    auto road_start = ShardClock::now();
    progress(ShardPhase::Preparing, 0.15f, "提交到本地 ComfyUI");
    ran.result = co_await run_comfy_workflow(config_, http_, task_, flags_, sink_, start_);
    ran.gpu_seconds = seconds_since(road_start);
    co_return ran;
  }

  boost::asio::awaitable<OrEnded<RoadRun>> run_llm_road() const {
    RoadRun ran;
    ran.cold_start_s = seconds_since(start_.shard_start);
    auto road_start = ShardClock::now();
    progress(ShardPhase::Executing, 0.2f, "本地 LLM 推理中");
    auto answer = co_await run_llm_chat(config_, http_, task_, sink_, start_.shard_start);
    ran.gpu_seconds = seconds_since(road_start);
    if (answer) {
      ran.result = std::move(*answer);
    } else {
      ran.result = std::move(answer.error());
    }
    co_return ran;
  }

  // A road that stopped on its flags ends preempted or cancelled; any other error fails.
  ShardOutcome road_failure(TaskError error, const RoadRun& ran) const {
    auto status = ShardStatus::Failed;
    std::optional<TaskError> kept = std::move(error);
    if (kept->kind == TaskErrorKind::PreemptedByHost) {
      status = flags_.is_preempted() ? ShardStatus::Preempted : ShardStatus::Cancelled;
      if (status == ShardStatus::Cancelled) kept.reset();
    }
    return ShardOutcome::create(status, {}, std::move(kept), ran.gpu_seconds, start_.started, std::nullopt,
                                std::nullopt, start_.reproducibility);
  }

  // --- after the road -----------------------------------------------------------------------

  boost::asio::awaitable<ShardOutcome> finish(std::vector<Artifact> artifacts, const RoadRun& ran) const {
    if (task_.max_gpu_seconds && ran.gpu_seconds > *task_.max_gpu_seconds) {
      // Only a notice: the charge stays the measured time.
      progress(ShardPhase::Uploading, 0.95f, budget_notice(*task_.max_gpu_seconds, ran.gpu_seconds));
    }
    if (task_.artifact_upload) {
      if (auto ended = co_await final_upload_pass(artifacts, ran)) co_return std::move(*ended);
    }
    progress(ShardPhase::Done, 1.0f, "分片完成");
    if (config_.record_samples && task_.task_kind == "image.generate" && is_sd15_512_workflow(task_.workflow.body)) {
      record_bench_sample(ran.gpu_seconds, task_.workflow.template_id);
    }
    co_return ShardOutcome::create(ShardStatus::Succeeded, std::move(artifacts), std::nullopt, ran.gpu_seconds,
                                   start_.started, ran.cold_start_s, std::nullopt, start_.reproducibility);
  }

  // Sends by PUT, with its own MIME type, every artifact that the road's immediate upload left
  // without URL. The URL stays absent after a success here.
  boost::asio::awaitable<std::optional<ShardOutcome>> final_upload_pass(const std::vector<Artifact>& artifacts,
                                                                        const RoadRun& ran) const {
    auto upload_failed = [&](TaskError error) {
      return ShardOutcome::create(ShardStatus::Failed, artifacts, std::move(error), ran.gpu_seconds, start_.started,
                                  ran.cold_start_s, std::nullopt, start_.reproducibility);
    };
    for (const auto& artifact : artifacts) {
      if (artifact.url) continue;
      if (flags_.should_stop()) co_return stopped();
      auto bytes = read_artifact(artifact);
      if (!bytes) co_return upload_failed(std::move(bytes.error()));
      auto request = HttpRequest::put_bytes(replace_sha256_placeholder(task_.artifact_upload->url, artifact.sha256),
                                            artifact.mime.value_or("application/octet-stream"), std::move(*bytes));
      request.timeout_ms = limits_.final_upload_ms;
      auto reply = co_await http_->send(std::move(request));
      if (!reply) {
        co_return upload_failed(
            TaskError::create(TaskErrorKind::ArtifactUploadFailed, "产物上传失败").with_detail(reply.error().message()));
      }
      if (!reply->is_success()) {
        auto body = reply->text();
        co_return upload_failed(TaskError::create(TaskErrorKind::ArtifactUploadFailed, "产物上传被拒绝")
                                    .with_detail(fmt::format("HTTP {}: {}", reply->status,
                                                             first_chars(body, kRefusalDetailChars))));
      }
      progress(ShardPhase::Uploading, 0.99f, "已上传 " + artifact.name);
    }
    co_return std::nullopt;
  }

  // The artifact's file as the road made it. Shards share the work folder, so the bytes are
  // hashed again: another shard's file of the same name is never sent in this one's place.
  std::expected<std::string, TaskError> read_artifact(const Artifact& artifact) const {
    auto unreadable = [](std::string detail) {
      return std::unexpected(
          TaskError::create(TaskErrorKind::ArtifactUploadFailed, "本地产物文件读不到").with_detail(std::move(detail)));
    };
    auto name = safe_file_name(artifact.name);
    if (!name) return unreadable(fmt::format("{}: 文件名不安全", debug_quoted(artifact.name)));
    auto path = config_.work_dir / *name;
    auto bytes = read_file_bytes(path);
    if (!bytes) return unreadable(std::move(bytes.error()));
    std::string content = std::move(*bytes);
    if (auto actual = sha256_hex(content); actual != artifact.sha256) {
      return std::unexpected(TaskError::create(TaskErrorKind::ArtifactUploadFailed, "本地产物文件已被改动")
                                 .with_detail(fmt::format("{}: 期望 {} 实际 {}", path.string(), artifact.sha256, actual)));
    }
    return content;
  }

  const ExecutorConfig& config_;
  const ShardLimits& limits_;
  const SharedHttpTransport& http_;
  const ShardTask& task_;
  const ProgressSink& sink_;
  const CancelCheck& flags_;
  const ShardStart start_;
};

}  // namespace

boost::asio::awaitable<std::expected<std::string, TaskError>> download_input(HttpTransport& http,
                                                                             const InputPayload& input,
                                                                             std::uint64_t timeout_ms) {
  HttpRequest request = get_request(input.url, timeout_ms);
  auto reply = co_await http.send(std::move(request));
  if (!reply) co_return std::unexpected(TaskError::from_http_error(reply.error()));
  if (!reply->is_success()) co_return std::unexpected(TaskError::from_http_status(reply->status, reply->text()));
  if (!input.sha256.empty()) {
    // Compared as given: the hub's digests are lower-case hex, like ours.
    if (auto actual = sha256_hex(reply->body); actual != input.sha256) {
      co_return std::unexpected(TaskError::create(TaskErrorKind::Internal, "输入文件校验和不匹配")
                                    .with_detail(fmt::format("{}: 期望 {} 实际 {}", input.name, input.sha256, actual)));
    }
  }
  co_return std::move(reply->body);
}

std::string budget_notice(double max_gpu_seconds, double gpu_seconds) {
  // fmt's plain form of a double is its shortest round-trip text, whole numbers without ".0".
  return fmt::format("已超预算 {}s，本分片按 {:.1f}s 结算", max_gpu_seconds, gpu_seconds);
}

ShardExecutor::ShardExecutor(ExecutorConfig config, SharedHttpTransport http, ShardLimits limits)
    : config_(std::move(config)), http_(std::move(http)), limits_(limits) {}

boost::asio::awaitable<ShardOutcome> ShardExecutor::run_shard(const ShardTask& task, ProgressSink progress,
                                                              const CancelCheck& flags) const {
  ShardRun run(config_, limits_, http_, task, progress, flags);
  co_return co_await run.run();
}

}  // namespace ostrel
