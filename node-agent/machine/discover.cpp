#include "machine/discover.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrel {
namespace {

namespace asio = boost::asio;

bool has_member(const Json& value, const char* name) { return value.contains(name); }

// A version is taken only when the member is a JSON string, copied as it is.
std::optional<std::string> text_member(const Json& value, const char* name) {
  auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> reported_version(ServiceKind kind, const Json& value) {
  switch (kind) {
    case ServiceKind::comfyui: {
      auto system = value.find("system");
      if (system == value.end() || !system->is_object()) return std::nullopt;
      return text_member(*system, "comfyui_version");
    }
    case ServiceKind::llama_cpp: return text_member(value, "build_info");
    case ServiceKind::ollama:
    case ServiceKind::lumfer: return text_member(value, "version");
  }
  return std::nullopt;
}

std::optional<std::string> recognised_note(ServiceKind kind, bool has_version) {
  if (kind == ServiceKind::comfyui) {
    return has_version ? "模型清单未采集（M0）：任务下发时按 requires.models 校验"
                       : "已识别为 ComfyUI，但响应里没有 comfyui_version";
  }
  if (has_version) return std::nullopt;
  return "已识别服务，但版本端点未给出版本号";
}

std::string failure_note(const HttpError& error, std::uint64_t limit_ms) {
  switch (error.kind) {
    case HttpError::Kind::Connect: return fmt::format("连接失败：{}", truncate_160(error.text));
    case HttpError::Kind::Timeout: return fmt::format("探测超时（{}ms）", limit_ms);
    case HttpError::Kind::Protocol: return fmt::format("协议错误：{}", truncate_160(error.text));
  }
  return truncate_160(error.text);
}

}  // namespace

std::string_view service_kind_text(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::comfyui: return "comfyui";
    case ServiceKind::llama_cpp: return "llama_cpp";
    case ServiceKind::ollama: return "ollama";
    case ServiceKind::lumfer: return "lumfer";
  }
  return "comfyui";
}

std::uint16_t service_default_port(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::comfyui: return 8188;
    case ServiceKind::llama_cpp: return 8080;
    case ServiceKind::ollama: return 11434;
    case ServiceKind::lumfer: return 7000;
  }
  return 8188;
}

std::string_view service_probe_path(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::comfyui: return "/system_stats";
    case ServiceKind::llama_cpp: return "/props";
    case ServiceKind::ollama: return "/api/version";
    case ServiceKind::lumfer: return "/v1/models";
  }
  return "/";
}

std::vector<ProbeSpec> default_probes() {
  std::vector<ProbeSpec> probes;
  for (auto kind : {ServiceKind::comfyui, ServiceKind::llama_cpp, ServiceKind::ollama, ServiceKind::lumfer}) {
    probes.push_back({service_default_port(kind), kind});
  }
  return probes;
}

std::string local_base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

asio::awaitable<Facility> probe_facility(SharedHttpTransport transport, ProbeSpec probe, std::uint64_t limit_ms) {
  HttpRequest request{.method = HttpMethod::GET,
                      .url = local_base_url(probe.port) + std::string(service_probe_path(probe.kind)),
                      .headers = {},
                      .body = std::nullopt,
                      .timeout_ms = limit_ms};
  HttpResult reply = co_await transport->send(std::move(request));
  if (!reply) co_return unreachable_facility(probe, failure_note(reply.error(), limit_ms));
  co_return identify_service(probe, *reply);
}

asio::awaitable<std::vector<Facility>> probe_facilities(SharedHttpTransport transport, std::vector<ProbeSpec> probes,
                                                        std::uint64_t limit_ms) {
  if (probes.empty()) co_return std::vector<Facility>{};
  auto executor = co_await asio::this_coro::executor;
  using Probe = decltype(asio::co_spawn(executor, probe_facility(transport, probes.front(), limit_ms), asio::deferred));
  std::vector<Probe> pending;
  for (const ProbeSpec& probe : probes) {
    pending.push_back(asio::co_spawn(executor, probe_facility(transport, probe, limit_ms), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(pending));
  // The records come back indexed by probe, not by the order the replies arrived in.
  auto [finish_order, failures, facilities] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);  // only an allocation failure gets here
  }
  co_return std::move(facilities);
}

Facility identify_service(const ProbeSpec& probe, const HttpResponse& reply) {
  std::optional<Json> value = reply.json();
  if (!value) {
    return unreachable_facility(
        probe, fmt::format("端口有响应（HTTP {}）但响应不是 JSON，判定为被其它程序占用", reply.status));
  }
  if (!matches_service_shape(probe.kind, *value)) {
    return unreachable_facility(probe, fmt::format("端口有响应（HTTP {}）但响应形状不像 {}，判定为被其它程序占用",
                                                   reply.status, service_kind_text(probe.kind)));
  }
  Facility facility;
  facility.kind = std::string(service_kind_text(probe.kind));
  facility.reachable = true;
  facility.endpoint = local_base_url(probe.port);
  facility.version = reported_version(probe.kind, *value);
  facility.notes = recognised_note(probe.kind, facility.version.has_value());
  return facility;
}

bool matches_service_shape(ServiceKind kind, const Json& value) {
  if (!value.is_object()) return false;
  switch (kind) {
    case ServiceKind::comfyui: {
      auto system = value.find("system");
      return (system != value.end() && system->is_object()) || has_member(value, "devices");
    }
    case ServiceKind::llama_cpp:
      return has_member(value, "default_generation_settings") || has_member(value, "model_path") ||
             has_member(value, "build_info");
    case ServiceKind::ollama: return has_member(value, "version");
    case ServiceKind::lumfer: {
      auto data = value.find("data");
      return (data != value.end() && data->is_array()) || has_member(value, "models");
    }
  }
  return false;
}

Facility unreachable_facility(const ProbeSpec& probe, std::string note) {
  Facility facility;
  facility.kind = std::string(service_kind_text(probe.kind));
  facility.reachable = false;
  facility.endpoint = local_base_url(probe.port);
  facility.notes = std::move(note);
  return facility;
}

std::string truncate_160(std::string_view text) { return std::string(first_chars(text, PROBE_NOTE_MAX_CHARS)); }

}  // namespace ostrel
