#pragma once
// How the ComfyUI road reads what ComfyUI answers: the submission's prompt id, the history
// entry of the prompt (its error, its outputs, whether it is done) and the stored name of an
// uploaded input. Pure functions of the reply, so each reading is tested without a server.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "http/http.hpp"
#include "runtime/progress.hpp"
#include "runtime/task_error.hpp"

namespace ostrel {

// A reply outside 2xx, or no reply at all, as the error the shard reports; nothing for a 2xx.
std::optional<TaskError> exchange_error(const HttpResult& reply);

// The prompt id of a 2xx /prompt reply body, or the error it reports: a member "error" of any
// value (null included) gives the kind its compact text classifies as (else internal) with
// that text as detail; a missing or non-string "prompt_id" gives internal with
// "缺少 prompt_id: <reply>".
std::expected<std::string, TaskError> prompt_id_or_error(const Json& reply);

// The whole /prompt exchange read: transport errors, statuses outside 2xx, a body that is not
// JSON, then prompt_id_or_error.
std::expected<std::string, TaskError> read_submit_reply(const HttpResult& reply);

// The error that a history reply records for the prompt, when its status says "error": the
// messages joined (each compact, then a blank), or "ComfyUI 报告执行失败但未给出消息" when it
// completed without any; the kind classified from that text, its first 400 characters as
// detail. No error while it has neither messages nor a completed flag of true.
std::optional<TaskError> history_error(const Json& reply, std::string_view prompt_id);

// The output images of the prompt's history entry, in output_images order.
std::vector<ComfyOutputFile> history_outputs(const Json& reply, std::string_view prompt_id);

// Whether the prompt's entry says completed, or already names output images.
bool history_completed(const Json& reply, std::string_view prompt_id);

// One /history/<prompt id> exchange read: the prompt's output images once it names some, none
// while it runs on; or the error that ends the wait: transport errors, statuses outside 2xx, a
// body that is not JSON ("history 非 JSON"), history_error, and an entry completed without
// any output ("ComfyUI 报告完成但没有产出任何文件").
std::expected<std::vector<ComfyOutputFile>, TaskError> read_history_reply(const HttpResult& reply,
                                                                          std::string_view prompt_id);

// The /upload/image exchange read, once the file's own faults are told apart: transport
// errors, statuses outside 2xx, a reply without a string "name" (internal, quoting the reply's
// first characters), and a "name" other than the one sent (internal, both names), since the
// workflow would then run on another image.
std::expected<void, TaskError> read_upload_reply(const HttpResult& reply, std::string_view file_name);

}  // namespace ostrel
