/*
 * Reads ComfyUI's HTTP replies into a value or a TaskError. Each read_ function goes through the
 * same stages: exchange_error rules out a failed exchange or status, the body is parsed as JSON,
 * and then its members are checked. Nothing is kept between calls, so the history can be polled
 * again and again, each reply judged alone. For a history reply the outcome is an error, the
 * output files, or an empty list while the run has yet to finish.
 */
#include "runtime/comfy_replies.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "runtime/comfy_progress.hpp"

namespace ostrel {
namespace {

TaskError internal_error(std::string detail) {
  return TaskError::from_kind(TaskErrorKind::Internal).with_detail(std::move(detail));
}

// The error of a reply text that ComfyUI sent: the kind its wording names, else internal.
TaskError classified_error(std::string detail) {
  // The kind is read from the text before the text is moved into the detail.
  auto kind = classify_error_text(detail).value_or(TaskErrorKind::Internal);
  return TaskError::from_kind(kind).with_detail(std::move(detail));
}

}  // namespace

std::optional<TaskError> exchange_error(const HttpResult& reply) {
  // This check must come first, since the reply can be dereferenced only when it holds a value.
  // After nullopt, callers may use reply-> freely.
  if (!reply) return TaskError::from_http_error(reply.error());
  if (!reply->is_success()) return TaskError::from_http_status(reply->status, reply->text());
  return std::nullopt;
}

std::expected<std::string, TaskError> prompt_id_or_error(const Json& reply) {
  // An error outranks a prompt id: a reply that carries both is a failed submission.
  if (const Json* error = member(reply, "error")) return std::unexpected(classified_error(to_compact(*error)));
  const Json* prompt_id = member(reply, "prompt_id");
  if (prompt_id == nullptr || !prompt_id->is_string()) {
    return std::unexpected(internal_error("缺少 prompt_id: " + to_compact(reply)));
  }
  return prompt_id->get<std::string>();
}

std::expected<std::string, TaskError> read_submit_reply(const HttpResult& reply) {
  if (auto error = exchange_error(reply)) return std::unexpected(std::move(*error));
  auto body = reply->json();
  if (!body) return std::unexpected(internal_error("ComfyUI /prompt 返回非 JSON"));
  return prompt_id_or_error(*body);
}

std::optional<TaskError> history_error(const Json& reply, std::string_view prompt_id) {
  const Json* entry = member(reply, prompt_id);
  const Json* status = entry ? member(*entry, "status") : nullptr;
  const Json* status_str = status ? member(*status, "status_str") : nullptr;
  // A prompt that isn't in the history yet ends here too, through the null pointers above, and
  // counts as no error.
  if (status_str == nullptr || *status_str != "error") return std::nullopt;

  std::string text;
  if (const Json* messages = member(*status, "messages"); messages != nullptr && messages->is_array()) {
    // All messages are joined, so wording in any one of them can decide the kind.
    for (const auto& message : *messages) text += to_compact(message) + " ";
  }
  const Json* completed = member(*status, "completed");
  if (text.empty()) {
    // An error status without messages is reported only when completed is true; otherwise this
    // reply yields no error.
    if (completed == nullptr || !completed->is_boolean() || !completed->get<bool>()) return std::nullopt;
    text = "ComfyUI 报告执行失败但未给出消息";
  }
  // The kind is taken from the whole text and only the detail is cut, so wording beyond
  // ERROR_DETAIL_MAX_CHARS still counts.
  auto kind = classify_error_text(text).value_or(TaskErrorKind::Internal);
  return TaskError::from_kind(kind).with_detail(std::string(first_chars(text, ERROR_DETAIL_MAX_CHARS)));
}

std::vector<ComfyOutputFile> history_outputs(const Json& reply, std::string_view prompt_id) {
  const Json* entry = member(reply, prompt_id);
  const Json* outputs = entry ? member(*entry, "outputs") : nullptr;
  return outputs ? output_images(*outputs) : std::vector<ComfyOutputFile>{};
}

bool history_completed(const Json& reply, std::string_view prompt_id) {
  const Json* entry = member(reply, prompt_id);
  if (entry == nullptr) return false;
  const Json* status = member(*entry, "status");
  const Json* completed = status ? member(*status, "completed") : nullptr;
  if (completed != nullptr && completed->is_boolean() && completed->get<bool>()) return true;
  // Named output files also count as completion when the flag is missing or false.
  // read_history_reply asks only when there are none, so there the flag alone decides.
  return !history_outputs(reply, prompt_id).empty();
}

std::expected<std::vector<ComfyOutputFile>, TaskError> read_history_reply(const HttpResult& reply,
                                                                          std::string_view prompt_id) {
  if (auto error = exchange_error(reply)) return std::unexpected(std::move(*error));
  auto history = reply->json();
  if (!history) return std::unexpected(internal_error("history 非 JSON"));
  // Errors are checked before outputs, so a run that saved some images and then failed gives the
  // error, not a partial list.
  if (auto error = history_error(*history, prompt_id)) return std::unexpected(std::move(*error));
  auto outputs = history_outputs(*history, prompt_id);
  // Empty outputs mean two things. For the reply {} the empty list is returned and the caller may
  // poll again; with completed true no file can be expected any more, and waiting on would only
  // run into the deadline.
  if (outputs.empty() && history_completed(*history, prompt_id)) {
    return std::unexpected(internal_error("ComfyUI 报告完成但没有产出任何文件"));
  }
  return outputs;
}

std::expected<void, TaskError> read_upload_reply(const HttpResult& reply, std::string_view file_name) {
  if (auto error = exchange_error(reply)) return std::unexpected(std::move(*error));
  auto stored = reply->json();
  // A body that isn't JSON and one without a name share the error below, which quotes the start of
  // the raw reply.
  const Json* name = stored ? member(*stored, "name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    return std::unexpected(internal_error(
        fmt::format("ComfyUI /upload/image 未返回文件名: {}", first_chars(reply->text(), ERROR_DETAIL_MAX_CHARS))));
  }
  // The name must match exactly: if cat.png was stored as "cat (1).png", a workflow that names
  // cat.png would not load this upload.
  if (name->get_ref<const std::string&>() != file_name) {
    return std::unexpected(
        internal_error(fmt::format("ComfyUI 把输入 {} 存成了 {}", file_name, name->get<std::string>())));
  }
  return {};
}

}  // namespace ostrel
