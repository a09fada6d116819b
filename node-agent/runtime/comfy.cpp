#include "runtime/comfy.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "http/multipart.hpp"
#include "runtime/comfy_progress.hpp"
#include "runtime/comfy_replies.hpp"
#include "runtime/comfy_urls.hpp"
#include "runtime/file_names.hpp"
#include "runtime/upload.hpp"
#include "runtime/work_dir.hpp"

namespace ostrel {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 7> kModelFields{"ckpt_name", "unet_name",  "clip_name", "lora_name",
                                                       "vae_name",  "clip_name1", "clip_name2"};

HttpRequest get_request(std::string url, std::uint64_t timeout_ms) {
  HttpRequest request;
  request.method = HttpMethod::GET;
  request.url = std::move(url);
  request.timeout_ms = timeout_ms;
  return request;
}

// For the requests whose answer changes nothing: interrupt, queue clear, unload.
asio::awaitable<void> send_ignoring_reply(HttpTransport& http, HttpRequest request) {
  (void)co_await http.send(std::move(request));
}

// Step one of every road: whatever ComfyUI runs or has queued goes, whoever sent it.
asio::awaitable<void> make_room(const ServiceClient& comfy) {
  auto interrupt = HttpRequest::post_json(comfy.url("/interrupt"), Json::object());
  co_await send_ignoring_reply(*comfy.transport, std::move(interrupt));
  auto clear = HttpRequest::post_json(comfy.url("/queue"), Json{{"clear", true}});
  co_await send_ignoring_reply(*comfy.transport, std::move(clear));
}

// Unloads ComfyUI's models unless the last unloading decision was for the same models. The
// key's lock is never held across the request.
asio::awaitable<void> switch_models(const ServiceClient& comfy, const Json& body, LastModelKey& last_models,
                                    const NoteToProgress& note) {
  std::string key = model_key(body);
  if (last_models.holds(key)) {
    note(StageNote::create(ShardPhase::Preparing, 0.02f, "模型未变，跳过卸载（省一次冷加载）"));
    co_return;
  }
  auto unload = HttpRequest::post_json(comfy.url("/free"), Json{{"free_memory", true}, {"unload_models", true}});
  co_await send_ignoring_reply(*comfy.transport, std::move(unload));
  last_models.store(std::move(key));  // also when the unload failed
  note(StageNote::create(ShardPhase::Preparing, 0.02f, "模型已变更，已卸载旧模型"));
}

asio::awaitable<std::expected<std::string, TaskError>> submit_prompt(const ServiceClient& comfy,
                                                                     const std::string& client_id,
                                                                     const Json& body) {
  auto submit = HttpRequest::post_json(comfy.url("/prompt"), Json{{"client_id", client_id}, {"prompt", body}});
  co_return read_submit_reply(co_await comfy.transport->send(std::move(submit)));
}

using WaitEnd = Step<std::vector<ComfyOutputFile>>;

// The wait for one prompt: a poll of ComfyUI's history at every tick, the listener's notes in
// between, and the shard's stop ending it at once.
class PromptWait {
 public:
  PromptWait(const ExecutorConfig& config, const ServiceClient& comfy, std::string prompt_id, const CancelCheck& flags,
             const NoteToProgress& note)
      : config_(config), comfy_(comfy), prompt_id_(std::move(prompt_id)), flags_(flags), note_(note) {}

  // Each pass waits once, for whichever comes first of a note, the next tick and the stop. A
  // note that is ready is taken even when the tick is due, and the due tick follows in the same
  // pass: neither can hold the other back.
  asio::awaitable<WaitEnd> run(NoteReceiver notes) {
    auto deadline = ShardClock::now() + config_.max_wait;  // counted from the accepted submission
    auto next_tick = ShardClock::now();                      // the first tick comes at once
    bool listening = true;  // until the listener drops its end
    while (true) {
      if (listening) {
        auto receiving = notes.receive_until(next_tick, flags_.stop_flag());
        auto next = co_await std::move(receiving);
        if (std::holds_alternative<FlagRaised>(next)) co_return stopped();
        if (std::holds_alternative<ChannelClosed>(next)) listening = false;
        if (auto* note = std::get_if<StageNote>(&next)) take(std::move(*note));
      } else {
        auto waiting = flags_.stop_flag().wait_until(next_tick);
        if (co_await std::move(waiting)) co_return stopped();
      }
      if (ShardClock::now() < next_tick) continue;
      // Ticks missed while a poll was under way follow right after it, one per pass.
      next_tick += config_.poll_interval;
      if (auto end = co_await tick(deadline)) co_return std::move(*end);
    }
  }

 private:
  void take(StageNote note) {
    if (!note.files.empty()) remembered_ = note.files;  // a later note without files keeps them
    note_(note);
  }

  static std::unexpected<ShardEnd> stopped() { return step_stopped("宿主抢占或 Hub 取消，分片已中止"); }

  // The stop flags (raised since the pass's wait) and the deadline, then one history poll;
  // nothing while the prompt runs on.
  asio::awaitable<std::optional<WaitEnd>> tick(ShardClock::time_point deadline) {
    if (flags_.should_stop()) co_return stopped();
    if (ShardClock::now() > deadline) {
      co_return step_failed(TaskError::from_kind(TaskErrorKind::Timeout)
                                .with_detail(fmt::format("等待 ComfyUI 执行超过 {}s", config_.max_wait.count())));
    }
    auto poll = get_request(comfy_.url("/history/" + prompt_id_), COMFY_HISTORY_TIMEOUT_MS);
    auto reply = co_await comfy_.transport->send(std::move(poll));
    auto outputs = read_history_reply(reply, prompt_id_);
    if (!outputs) co_return step_failed(std::move(outputs.error()));
    if (!outputs->empty()) {
      note_(StageNote::create(ShardPhase::Uploading, 0.99f, "产物已就绪，开始上传"));
      co_return std::move(*outputs);
    }
    if (!remembered_.empty()) note_(StageNote::create(ShardPhase::Uploading, 0.98f, "等待产物落盘"));
    co_return std::nullopt;
  }

  const ExecutorConfig& config_;
  const ServiceClient& comfy_;
  std::string prompt_id_;
  const CancelCheck& flags_;
  const NoteToProgress& note_;
  std::vector<ComfyOutputFile> remembered_;
};

// Starts the listener on a task of its own and follows the prompt until it ends. The road's
// end of the channel goes when this returns, which tells the listener to stop.
asio::awaitable<WaitEnd> follow_prompt(const ExecutorConfig& config, const ServiceClient& comfy,
                                       std::string prompt_id, const std::string& client_id, const CancelCheck& flags,
                                       const NoteToProgress& note) {
  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = note_channel(executor);
  std::string url = config.comfy_ws_url.value_or(derive_comfy_ws_url(config.comfy_url, client_id));
  asio::co_spawn(executor, comfy_ws_listener(std::move(url), std::move(sender)), asio::detached);
  PromptWait wait(config, comfy, std::move(prompt_id), flags, note);
  co_return co_await wait.run(std::move(receiver));
}

// The file names the outputs take in the work folder, or the error for the first name from
// ComfyUI that could not stay inside it.
std::expected<std::vector<std::string>, TaskError> output_file_names(const std::vector<ComfyOutputFile>& outputs) {
  std::vector<std::string> names;
  for (const auto& output : outputs) {
    auto name = safe_file_name(output.filename);
    if (!name) {
      return std::unexpected(TaskError::from_kind(TaskErrorKind::Internal)
                                 .with_detail(fmt::format("ComfyUI 产物文件名不可用: {}", output.filename)));
    }
    names.push_back(std::move(*name));
  }
  return names;
}

// Written best effort: a file that did not land is the final upload pass's concern.
void keep_output(const std::filesystem::path& work_dir, const std::string& name, std::string_view bytes) {
  if (auto folder = ensure_dir(work_dir)) (void)write_file_bytes(*folder / path_from_utf8(name), bytes);
}

// A lost download ends the road, charged from the shard's start; artifacts made from earlier
// outputs are dropped, even those already uploaded.
std::unexpected<ShardEnd> download_failed(TaskError error) {
  return std::unexpected<ShardEnd>(ShardFailed{std::move(error), /*charged_from_shard_start=*/true});
}

asio::awaitable<Step<std::vector<Artifact>>> download_outputs(const ExecutorConfig& config, BlockingPool& pool,
                                                              const ServiceClient& comfy, const ShardTask& task,
                                                              const std::vector<ComfyOutputFile>& outputs,
                                                              const std::vector<std::string>& names) {
  std::vector<Artifact> artifacts;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    auto download = get_request(comfy_view_url(comfy.base, outputs[i]), COMFY_DOWNLOAD_TIMEOUT_MS);
    auto reply = co_await comfy.transport->send(std::move(download));
    if (auto error = exchange_error(reply)) co_return download_failed(std::move(*error));
    const std::string& bytes = reply->body;
    Artifact artifact = Artifact::from_bytes(names[i], bytes, "image/png");
    if (task.artifact_upload) {
      artifact.url = co_await upload_artifact(*comfy.transport, bytes, artifact.sha256, *task.artifact_upload);
    }
    auto keep = [&work_dir = config.work_dir, &name = artifact.name, &bytes] { keep_output(work_dir, name, bytes); };
    co_await pool.run(std::move(keep));
    artifacts.push_back(std::move(artifact));
  }
  co_return artifacts;
}

}  // namespace

bool LastModelKey::holds(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return key_ && *key_ == key;
}

void LastModelKey::store(std::string key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

void collect_model_fields(const Json& value, std::vector<std::string>& fields) {
  if (value.is_array()) {
    for (const auto& element : value) collect_model_fields(element, fields);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, child] : value.items()) {
    if (child.is_string() && std::ranges::find(kModelFields, key) != kModelFields.end()) {
      fields.push_back(key + "=" + child.get<std::string>());
    }
    collect_model_fields(child, fields);
  }
}

std::string model_key(const Json& body) {
  std::vector<std::string> fields;
  collect_model_fields(body, fields);
  std::ranges::sort(fields);
  auto duplicates = std::ranges::unique(fields);
  fields.erase(duplicates.begin(), duplicates.end());
  return fmt::format("{}", fmt::join(fields, "|"));
}

asio::awaitable<std::expected<void, TaskError>> upload_input_image(const ServiceClient& comfy,
                                                                   std::string_view file_name,
                                                                   const std::filesystem::path& file,
                                                                   std::string_view sha256) {
  // Without overwrite, ComfyUI keeps an older file of the same name and stores this one as
  // "name (1).png", while the workflow goes on naming the old one.
  const std::array<MultipartField, 1> fields{MultipartField{"overwrite", "true"}};
  auto frame = multipart_frame(UPLOAD_BOUNDARY, fields, MultipartFile{"image", file_name, "image/png", {}});
  HttpRequest request;
  request.method = HttpMethod::POST;
  request.url = comfy.url("/upload/image");
  request.headers = {{"content-type", multipart_content_type(UPLOAD_BOUNDARY)}};
  request.file_body = FileBody{file, std::move(frame.head), std::move(frame.tail), std::string(sha256)};
  request.timeout_ms = COMFY_UPLOAD_TIMEOUT_MS;

  auto reply = co_await comfy.transport->send(std::move(request));
  if (!reply && reply.error().file) {
    const auto& fault = *reply.error().file;
    const char* what = fault.kind == HttpFileFault::Kind::Changed ? "输入文件已被改动" : "输入文件读不到";
    // Named as the input is stored, not as the shard's own copy the bytes came from.
    auto shown_as = file.parent_path() / path_from_utf8(file_name);
    co_return std::unexpected(
        TaskError::create(TaskErrorKind::Internal, what).with_detail(file_fault_detail(shown_as, fault)));
  }
  co_return read_upload_reply(reply, file_name);
}

asio::awaitable<Step<std::vector<Artifact>>> run_comfy_workflow(const ShardContext& shard, LastModelKey& last_models) {
  const auto& config = shard.config;
  const auto& task = shard.task;
  ServiceClient comfy = ServiceClient::create(config.comfy_url, shard.http);
  std::string client_id = comfy_client_id(task);
  NoteToProgress note(shard.sink, shard.shard_start);

  co_await make_room(comfy);
  co_await switch_models(comfy, task.workflow.body, last_models, note);

  auto prompt_id = co_await submit_prompt(comfy, client_id, task.workflow.body);
  if (!prompt_id) co_return step_failed(std::move(prompt_id.error()));
  note(StageNote::create(ShardPhase::Executing, 0.05f, "已提交到本地 ComfyUI 队列"));

  auto outputs = co_await follow_prompt(config, comfy, std::move(*prompt_id), client_id, shard.stop, note);
  if (!outputs) co_return std::unexpected(std::move(outputs.error()));
  auto names = output_file_names(*outputs);
  if (!names) co_return step_failed(std::move(names.error()));

  shard.progress(ShardPhase::Uploading, 0.9f, fmt::format("下载 {} 个产物", outputs->size()));
  co_return co_await download_outputs(config, shard.pool, comfy, task, *outputs, *names);
}

}  // namespace ostrel
