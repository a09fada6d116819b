#include "runtime/task_error.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"
#include "http/http.hpp"

namespace ostrel {
namespace {

struct KindInfo {
  std::string_view code;
  bool retryable;
  std::string_view message;
};

// Indexed by TaskErrorKind.
constexpr std::array<KindInfo, 10> kKinds{{
    {"oom", true, "显存不足，采样阶段被中止"},
    {"missing_model", false, "本机缺少任务所需模型文件"},
    {"missing_custom_node", false, "本机 ComfyUI 缺少任务所需自定义节点"},
    {"facility_unreachable", true, "本地设施不可达"},
    {"driver_mismatch", false, "驱动/后端与任务要求不匹配"},
    {"disk_full", false, "磁盘空间不足"},
    {"timeout", true, "执行超时"},
    {"artifact_upload_failed", true, "产物上传失败"},
    {"preempted_by_host", true, "宿主抢占，分片中止"},
    {"internal", true, "内部错误"},
}};

const KindInfo& info(TaskErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

struct Pattern {
  std::string_view text;
  TaskErrorKind kind;
};

// Searched in this order, the first hit wins. Some rows can never be the first hit (every text
// holding "cuda out of memory" holds "out of memory"); they stay so the list reads as a whole.
constexpr std::array<Pattern, 26> kPatterns{{
    {"out of memory", TaskErrorKind::Oom},
    {"cuda out of memory", TaskErrorKind::Oom},
    {"mps backend out of memory", TaskErrorKind::Oom},
    {"insufficient memory", TaskErrorKind::Oom},
    {"allocat", TaskErrorKind::Oom},
    {"oom", TaskErrorKind::Oom},
    {"no space left on device", TaskErrorKind::DiskFull},
    {"disk full", TaskErrorKind::DiskFull},
    {"value not in list", TaskErrorKind::MissingModel},
    {"ckpt_name", TaskErrorKind::MissingModel},
    {"checkpoint", TaskErrorKind::MissingModel},
    {"no such file or directory", TaskErrorKind::MissingModel},
    {"safetensors", TaskErrorKind::MissingModel},
    {"cannot import name", TaskErrorKind::MissingCustomNode},
    {"node class not found", TaskErrorKind::MissingCustomNode},
    {"missing node type", TaskErrorKind::MissingCustomNode},
    {"custom node", TaskErrorKind::MissingCustomNode},
    {"connection refused", TaskErrorKind::FacilityUnreachable},
    {"connection reset", TaskErrorKind::FacilityUnreachable},
    {"connect error", TaskErrorKind::FacilityUnreachable},
    {"facility unreachable", TaskErrorKind::FacilityUnreachable},
    {"no cuda-capable device", TaskErrorKind::DriverMismatch},
    {"metal device not found", TaskErrorKind::DriverMismatch},
    {"driver", TaskErrorKind::DriverMismatch},
    {"timed out", TaskErrorKind::Timeout},
    {"timeout", TaskErrorKind::Timeout},
}};

}  // namespace

std::string_view task_error_code(TaskErrorKind kind) { return info(kind).code; }
bool task_error_retryable(TaskErrorKind kind) { return info(kind).retryable; }
std::string_view task_error_standard_message(TaskErrorKind kind) { return info(kind).message; }

TaskError TaskError::create(TaskErrorKind kind, std::string message) {
  return {kind, std::move(message), std::nullopt};
}

TaskError TaskError::from_kind(TaskErrorKind kind) {
  return create(kind, std::string(task_error_standard_message(kind)));
}

TaskError TaskError::from_http_error(const HttpError& error) {
  TaskErrorKind kind = TaskErrorKind::Internal;
  switch (error.kind) {
    case HttpError::Kind::Connect: kind = TaskErrorKind::FacilityUnreachable; break;
    case HttpError::Kind::Timeout: kind = TaskErrorKind::Timeout; break;
    case HttpError::Kind::Protocol: kind = TaskErrorKind::Internal; break;
  }
  return from_kind(kind).with_detail(error.message());
}

TaskError TaskError::from_http_status(std::uint16_t status, std::string_view body) {
  // Counting characters needs whole sequences; a body that is not UTF-8 is repaired first.
  std::string repaired;
  if (!is_valid_utf8(body)) {
    repaired = repair_utf8(body);
    body = repaired;
  }
  auto detail = "HTTP " + std::to_string(status) + ": " + std::string(first_chars(body, ERROR_DETAIL_MAX_CHARS));
  return from_kind(kind_for_status(status, body)).with_detail(std::move(detail));
}

TaskError TaskError::with_detail(std::string text) && {
  detail = std::move(text);
  return std::move(*this);
}

Json TaskError::to_json() const {
  Json out = Json::object();
  out["code"] = code();
  if (detail) out["detail"] = *detail;
  out["message"] = message;
  out["retryable"] = retryable();
  return out;
}

TaskErrorKind kind_for_status(std::uint16_t status, std::string_view body) {
  switch (status) {
    case 408:
    case 504: return TaskErrorKind::Timeout;
    case 415:
    case 501: return TaskErrorKind::DriverMismatch;
    case 429: return TaskErrorKind::Internal;
    case 502:
    case 503: return TaskErrorKind::FacilityUnreachable;
    case 507: return TaskErrorKind::DiskFull;
    default: return classify_error_text(body).value_or(TaskErrorKind::Internal);
  }
}

std::optional<TaskErrorKind> classify_error_text(std::string_view text) {
  auto lowered = ascii_lower(text);
  for (const auto& pattern : kPatterns) {
    if (lowered.find(pattern.text) != std::string::npos) return pattern.kind;
  }
  return std::nullopt;
}

}  // namespace ostrel
