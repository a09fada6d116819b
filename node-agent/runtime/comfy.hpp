#pragma once
// The ComfyUI road: every HTTP request the agent sends to the local ComfyUI. A shard's run
// uploads the shard's input images through upload_input_image, then runs the road, which
// makes room in ComfyUI, unloads its models when the workflow names other ones than the last
// unloading decision, queues the workflow, follows the run through the progress listener and
// ComfyUI's history, and downloads every output image as an artifact (written into the work
// folder and offered to the upload target at once). How ComfyUI's replies are read lives in
// comfy_replies, the URLs that carry names in comfy_urls.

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
#include "http/http.hpp"
#include "runtime/cancel.hpp"
#include "runtime/executor.hpp"
#include "runtime/outcome.hpp"
#include "runtime/progress.hpp"
#include "runtime/shard.hpp"
#include "runtime/shard_context.hpp"
#include "runtime/task_error.hpp"

namespace ostrel {

// The multipart boundary of every input upload.
inline constexpr std::string_view UPLOAD_BOUNDARY = "----ostrelboundary7f3a";

// Time limits of the ComfyUI requests, in milliseconds.
inline constexpr std::uint64_t COMFY_UPLOAD_TIMEOUT_MS = 60000;
inline constexpr std::uint64_t COMFY_HISTORY_TIMEOUT_MS = 600000;
inline constexpr std::uint64_t COMFY_DOWNLOAD_TIMEOUT_MS = 120000;

// The model key of the last workflow for which a road asked ComfyUI to unload its models,
// kept by the executor for every shard it runs and never cleared. Its lock is held only to
// compare or to store, never while a request is under way; two roads at once may both unload,
// and the store made last wins.
class LastModelKey {
 public:
  // Whether the stored key equals this one (nothing stored: false).
  bool holds(std::string_view key) const;
  void store(std::string key);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> key_;
};

// Appends "key=value" for every member, at any depth, named ckpt_name, unet_name, clip_name,
// lora_name, vae_name, clip_name1 or clip_name2 whose value is a string; objects in key order.
void collect_model_fields(const Json& value, std::vector<std::string>& fields);

// The collected fields sorted, duplicates dropped, joined with "|"; "" for a workflow that
// names no model (a key like any other).
std::string model_key(const Json& body);

// Sends one input image to ComfyUI's /upload/image as a multipart form: the field overwrite
// "true" (so a same-named file with other content is replaced, not stored as "name (1).png")
// and the part "image" with the file name (quotes, CR and LF escaped) as "image/png", its bytes
// read from `file` as they go out and checked against sha256 before the last of them leaves
// (internal "输入文件已被改动" when they differ, "输入文件读不到" when the file can't be read,
// the detail naming the input as stored: `file_name` in the folder of `file`),
// so ComfyUI never receives a whole form with other bytes than the verified ones. The reply is
// then read by read_upload_reply. The arguments are borrowed: await the call at once.
boost::asio::awaitable<std::expected<void, TaskError>> upload_input_image(const ServiceClient& comfy,
                                                                          std::string_view file_name,
                                                                          const std::filesystem::path& file,
                                                                          std::string_view sha256);

// The road, from the interrupt and queue clearing that start it to the last output download
// (models unloaded unless `last_models` holds this workflow's key, which is then stored):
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
boost::asio::awaitable<Step<std::vector<Artifact>>> run_comfy_workflow(const ShardContext& shard,
                                                                       LastModelKey& last_models);

}  // namespace ostrel
