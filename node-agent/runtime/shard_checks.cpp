#include "runtime/shard_checks.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "runtime/work_dir.hpp"

namespace ostrel {
namespace {

// A GET without headers or body.
boost::asio::awaitable<HttpResult> get(HttpTransport& http, std::string url, std::uint64_t timeout_ms) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout_ms = timeout_ms;
  co_return co_await http.send(std::move(request));
}

// Why ComfyUI's status reply does not show a working ComfyUI, or nothing when it does.
boost::asio::awaitable<std::optional<TaskError>> comfy_status_error(const ShardContext& shard) {
  std::string stats_url = ServiceClient::create(shard.config.comfy_url, shard.http).url("/system_stats");
  auto reply = co_await get(*shard.http, std::move(stats_url), shard.limits.reachability_ms);
  if (!reply) co_return TaskError::from_http_error(reply.error());
  if (!reply->is_success()) co_return TaskError::from_http_status(reply->status, reply->text());
  if (!reply->json()) co_return TaskError::from_kind(TaskErrorKind::Internal).with_detail("system_stats 非 JSON");
  co_return std::nullopt;
}

}  // namespace

std::optional<Road> road_for(std::string_view format) {
  if (format == "comfyui_api") return Road::Comfy;
  if (format == "openai_chat") return Road::Llm;
  return std::nullopt;
}

std::optional<TaskError> check_vram(const ExecutorConfig& config, const ShardTask& task) {
  auto required = task.requires_.min_vram_mb;
  if (!required || config.vram_mb == 0 || config.vram_mb >= *required) return std::nullopt;
  return TaskError::create(TaskErrorKind::Oom,
                           fmt::format("任务要求显存 ≥{}MB，本机可用 {}MB", *required, config.vram_mb));
}

TaskError unsupported_format(std::string_view format) {
  return TaskError::from_kind(TaskErrorKind::Internal).with_detail(fmt::format("不支持的 workflow.format: {}", format));
}

boost::asio::awaitable<std::optional<TaskError>> check_reachable(const ShardContext& shard, Road road) {
  const auto& config = shard.config;
  if (road == Road::Comfy) {
    auto inner = co_await comfy_status_error(shard);
    if (!inner) co_return std::nullopt;
    co_return TaskError::create(TaskErrorKind::FacilityUnreachable, "本地 ComfyUI 不可达")
        .with_detail(fmt::format("{}: {}", config.comfy_url, inner->message));
  }
  std::string models_url = ServiceClient::create(config.llm_url, shard.http).url("/v1/models");
  auto reply = co_await get(*shard.http, std::move(models_url), shard.limits.reachability_ms);
  if (reply && reply->status < 500) co_return std::nullopt;
  co_return TaskError::create(TaskErrorKind::FacilityUnreachable, "本地 LLM 设施不可达").with_detail(config.llm_url);
}

boost::asio::awaitable<std::optional<TaskError>> check_free_disk(const ShardContext& shard) {
  const auto& config = shard.config;
  auto free_gb = co_await free_disk_gb(shard.pool, config.work_dir);
  if (!free_gb || *free_gb >= config.min_free_disk_gb) co_return std::nullopt;
  co_return TaskError::create(TaskErrorKind::DiskFull, fmt::format("工作目录剩余空间 {:.2f}GB，低于 {:.2f}GB", *free_gb,
                                                                   config.min_free_disk_gb));
}

}  // namespace ostrel
