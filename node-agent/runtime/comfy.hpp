#pragma once
// The ComfyUI road: every HTTP request the agent sends to the local ComfyUI. A shard's run
// uploads the shard's input images through upload_input_image, then runs the road, which
// makes room in ComfyUI, unloads its models when the workflow names other ones than the last
// unloading decision, queues the workflow, follows the run through the progress listener and
// ComfyUI's history, and downloads every output image as an artifact (written into the work
// folder and offered to the upload target at once).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/time.hpp"
#include "runtime/cancel.hpp"
#include "runtime/executor.hpp"
#include "runtime/outcome.hpp"
#include "runtime/shard_context.hpp"
#include "runtime/http.hpp"
#include "runtime/progress.hpp"
#include "runtime/shard.hpp"
#include "runtime/task_error.hpp"

namespace ostrel {

// The multipart boundary of every input upload.
inline constexpr std::string_view UPLOAD_BOUNDARY = "----ostrelboundary7f3a";

// Time limits of the ComfyUI requests, in milliseconds.
inline constexpr std::uint64_t COMFY_UPLOAD_TIMEOUT_MS = 60000;
inline constexpr std::uint64_t COMFY_HISTORY_TIMEOUT_MS = 600000;
inline constexpr std::uint64_t COMFY_DOWNLOAD_TIMEOUT_MS = 120000;

// The model key of the last workflow for which a road asked ComfyUI to unload its models,
// shared by every shard of the process and never cleared. Its lock is held only to compare
// or to store, never while a request is under way; two roads at once may both unload, and
// the store made last wins.
class LastModelKey {
 public:
  // Whether the stored key equals this one (nothing stored: false).
  bool holds(std::string_view key) const;
  void store(std::string key);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> key_;
};

// Not constinit: the mutex of the Windows thread library starts from a cast, no constant.
extern LastModelKey LAST_MODEL_KEY;

// Appends "key=value" for every member, at any depth, named ckpt_name, unet_name, clip_name,
// lora_name, vae_name, clip_name1 or clip_name2 whose value is a string; objects in key order.
void collect_model_fields(const Json& value, std::vector<std::string>& fields);

// The collected fields sorted, duplicates dropped, joined with "|"; "" for a workflow that
// names no model (a key like any other).
std::string model_key(const Json& body);

// "ostrel-<task id>-<shard index>": one road's id in the submission and the socket URL.
std::string comfy_client_id(const ShardTask& task);

// Letters, digits and "-._~" stay, a blank becomes "%20", every other byte "%XX" (upper-case
// hex); slashes are encoded too.
std::string percent_encode_query(std::string_view text);

// base (trailing "/" dropped) + "/view?filename=…&subfolder=…&type=…", each value encoded.
std::string comfy_view_url(std::string_view base_url, const ComfyOutputFile& file);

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

// Sends one input image to ComfyUI's /upload/image as a multipart form: the field overwrite
// "true" (so a same-named file with other content is replaced, not stored as "name (1).png")
// and the part "image" with the file name (quotes, CR and LF escaped) as "image/png", its bytes
// read from `file` as they go out and checked against sha256 before the last of them leaves
// (internal "输入文件已被改动" when they differ, "输入文件读不到" when the file can't be read,
// the detail naming the input as stored: `file_name` in the folder of `file`),
// so ComfyUI never receives a whole form with other bytes than the verified ones. The reply is
// read: a transport error or a status outside 2xx gives the usual errors, and a reply whose
// "name" is not the name sent fails (internal, the detail gives both names), since the
// workflow would then run on another image. The arguments are borrowed: await the call at once.
boost::asio::awaitable<std::expected<void, TaskError>> upload_input_image(const ServiceClient& comfy,
                                                                          std::string_view file_name,
                                                                          const std::filesystem::path& file,
                                                                          std::string_view sha256);

// The road, from the interrupt and queue clearing that start it to the last output download:
// the artifacts of every output image in output order, or why the shard ends. While the prompt
// runs, the shard's stop ends the road stopped at once (a history poll under way is finished
// first), and nothing more goes to ComfyUI; the deadline
// (config.max_wait) counts from the accepted submission. Output names pass the shared
// file-name check before they become files in config.work_dir; a name it refuses fails the
// road before any download. A lost download fails the shard charged from its start.
// Everything is borrowed: await the call at once. The progress listener it starts is never
// stopped from outside: it ends when ComfyUI's socket next sends a message or closes. So run
// the road on a runtime whose threads outlive the call; a loop that runs until no work is
// left does not return while the socket stays open and silent.
boost::asio::awaitable<Step<std::vector<Artifact>>> run_comfy_workflow(const ShardContext& shard);

}  // namespace ostrel
