#pragma once
// How a shard's failure reaches the hub: one of ten kinds, each with a fixed code, a retryable
// flag and a standard Chinese message, plus an optional detail with the particulars. The code
// and the flag are looked up from the kind, never stored, so one kind always reads the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace ostrel {

struct HttpError;

enum class TaskErrorKind {
  Oom,
  MissingModel,
  MissingCustomNode,
  FacilityUnreachable,
  DriverMismatch,
  DiskFull,
  Timeout,
  ArtifactUploadFailed,
  PreemptedByHost,
  Internal,
};

// "oom", "missing_model", ...: what the hub receives.
std::string_view task_error_code(TaskErrorKind kind);
bool task_error_retryable(TaskErrorKind kind);
std::string_view task_error_standard_message(TaskErrorKind kind);

// How many characters of a reply body a detail quotes.
inline constexpr std::size_t ERROR_DETAIL_MAX_CHARS = 400;

struct TaskError {
  TaskErrorKind kind = TaskErrorKind::Internal;
  std::string message;
  std::optional<std::string> detail;

  // An error with a message of the caller's own and no detail.
  static TaskError create(TaskErrorKind kind, std::string message);
  // An error with the kind's standard message and no detail.
  static TaskError from_kind(TaskErrorKind kind);
  // A failed exchange: Connect is facility_unreachable, Timeout timeout, Protocol internal;
  // the standard message, the HttpError's display text as detail.
  static TaskError from_http_error(const HttpError& error);
  // A reply outside 200..299: the kind from the status (and body), the detail
  // "HTTP <status>: <the body's first ERROR_DETAIL_MAX_CHARS characters>".
  static TaskError from_http_status(std::uint16_t status, std::string_view body);

  // The same error with its detail replaced.
  TaskError with_detail(std::string text) &&;

  std::string_view code() const { return task_error_code(kind); }
  bool retryable() const { return task_error_retryable(kind); }

  // {"code", "detail" (only when present), "message", "retryable"}.
  Json to_json() const;

  bool operator==(const TaskError&) const = default;
};

// The status decides first; other statuses go by the body's text, else internal.
TaskErrorKind kind_for_status(std::uint16_t status, std::string_view body);

// The kind of the first known pattern found in the text (ASCII letters lowered), or nothing.
std::optional<TaskErrorKind> classify_error_text(std::string_view text);

}  // namespace ostrel
