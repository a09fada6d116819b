/*
 * Sends a shard's workflow to the LLM server as one chat request and turns the answer into a text
 * artifact. run_llm_chat holds the order: name the file, send, parse, write, upload, record the
 * speed, report progress. The helpers return std::expected or std::optional, and run_llm_chat
 * turns a missing name or an error into a failed step. Only the steps up to the parsed reply end
 * the shard this way; what follows works on an answer already in hand. File work goes through
 * shard.pool.
 */
#include "runtime/llm.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "runtime/file_names.hpp"
#include "runtime/upload.hpp"
#include "runtime/work_dir.hpp"
#include "state/llm_history.hpp"

namespace ostrel {
namespace {

// Dividing by a tiny time gives a meaningless rate: 10 tokens in 0.001 s would count as 10000 per
// second.
constexpr double kMinSampleSeconds = 0.05;

// Missing, negative, fractional and non-numeric values all give nothing, so a bad count never
// fails the reply. The unsigned case is read first because a value above the int64 maximum would
// not survive the signed read below it.
std::optional<std::uint64_t> non_negative_integer(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  auto value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The workflow body as the chat request: never streamed, since the road reads one reply.
Json chat_request_body(const Json& body) {
  // Works on a copy, so the task keeps its workflow as it came. A body that is not an object has
  // no place for the member and is sent unchanged.
  Json request = body;
  if (request.is_object()) request["stream"] = false;
  return request;
}

std::expected<ChatReply, TaskError> read_chat_response(const HttpResponse& response) {
  // The status is tested before parsing, since an error body need not be JSON; its raw text goes
  // into the error instead.
  if (!response.is_success()) return std::unexpected(TaskError::from_http_status(response.status, response.text()));
  auto reply = response.json();
  if (!reply) return std::unexpected(TaskError::from_kind(TaskErrorKind::Internal).with_detail("chat 响应不是 JSON"));
  return parse_chat_reply(*reply);
}

}  // namespace

std::string chat_completions_url(const ServiceClient& client) { return client.url("/v1/chat/completions"); }

std::expected<ChatReply, TaskError> parse_chat_reply(const Json& reply) {
  if (reply.is_object()) {
    if (auto error = reply.find("error"); error != reply.end()) {
      std::string text = to_compact(*error);
      // Text that the classifier does not recognise counts as Internal. The kind is settled before
      // the text is moved into the detail.
      auto kind = classify_error_text(text).value_or(TaskErrorKind::Internal);
      return std::unexpected(TaskError::from_kind(kind).with_detail(std::move(text)));
    }
  }
  // The const operator[] must not be used with an absent key, so contains comes first here and at
  // each level below.
  const Json* choices = reply.is_object() && reply.contains("choices") ? &reply["choices"] : nullptr;
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return std::unexpected(TaskError::from_kind(TaskErrorKind::Internal).with_detail("响应里没有 choices"));
  }
  const Json& first = choices->front();
  const Json* content = nullptr;
  if (first.is_object() && first.contains("message") && first["message"].is_object() &&
      first["message"].contains("content")) {
    content = &first["message"]["content"];
  }
  if (content == nullptr || !content->is_string()) {
    return std::unexpected(
        TaskError::from_kind(TaskErrorKind::Internal).with_detail("choices[0].message.content 缺失"));
  }
  ChatReply parsed;
  parsed.content = content->get<std::string>();
  // From here the reply is known to be an object, since choices was found in it. The remaining
  // members are optional: a missing one leaves its field empty and the reply still succeeds.
  parsed.model = string_member(reply, "model");
  if (auto usage = reply.find("usage"); usage != reply.end() && usage->is_object()) {
    parsed.prompt_tokens = non_negative_integer(*usage, "prompt_tokens");
    parsed.completion_tokens = non_negative_integer(*usage, "completion_tokens");
  }
  parsed.finish_reason = string_member(first, "finish_reason");
  return parsed;
}

std::optional<std::string> llm_answer_file_name(const ShardTask& task) {
  // Task "a1" with shard index 2 is offered to the check as "a1_shard2.txt".
  return safe_file_name(fmt::format("{}_shard{}.txt", task.task_id, task.shard_index));
}

std::optional<double> llm_speed_sample(std::optional<std::uint64_t> completion_tokens, double request_seconds) {
  // The time test is negated rather than written as "<" so that NaN is turned away too. 120 tokens
  // in 4 s give 30.0; 120 tokens in 0.04 s give nothing.
  if (!completion_tokens || *completion_tokens == 0 || !(request_seconds >= kMinSampleSeconds)) return std::nullopt;
  return static_cast<double>(*completion_tokens) / request_seconds;
}

boost::asio::awaitable<Step<std::vector<Artifact>>> run_llm_chat(const ShardContext& shard) {
  const auto& config = shard.config;
  const auto& task = shard.task;
  // The name is checked before the request: a refused one would fail the shard after a
  // request that may take hours.
  auto file_name = llm_answer_file_name(task);
  if (!file_name) {
    co_return step_failed(TaskError::from_kind(TaskErrorKind::Internal)
                              .with_detail(fmt::format("产物文件名不安全: {}_shard{}.txt", task.task_id,
                                                       task.shard_index)));
  }
  auto client = ServiceClient::create(config.llm_url, shard.http);
  HttpRequest request = HttpRequest::post_json(chat_completions_url(client), chat_request_body(task.workflow.body));
  request.timeout_ms = static_cast<std::uint64_t>(std::chrono::milliseconds(config.max_wait).count());

  // The time runs from just before the send until the response is back, so waiting and prompt
  // processing count in the rate, while parsing and the file write do not.
  auto sent = ShardClock::now();
  auto response = co_await client.transport->send(std::move(request));
  // A transport error means there is no response at all; a response with a bad status is handled
  // by read_chat_response.
  if (!response) co_return step_failed(TaskError::from_http_error(response.error()));
  std::chrono::duration<double> request_seconds = ShardClock::now() - sent;
  auto reply = read_chat_response(*response);
  if (!reply) co_return step_failed(std::move(reply.error()));

  // Best effort: a file that did not land is the final upload pass's concern.
  auto keep = [work_dir = config.work_dir, name = *file_name, &content = reply->content] {
    if (auto folder = ensure_dir(work_dir)) (void)write_file_bytes(*folder / path_from_utf8(name), content);
  };
  // The closure refers to the answer text without copying it. Awaiting here keeps reply alive in
  // this coroutine's frame while the write runs; a detached run could outlive it.
  co_await shard.pool.run(std::move(keep));
  Artifact artifact = Artifact::from_bytes(*file_name, reply->content, "text/plain");
  if (task.artifact_upload) {
    // The artifact is built first because the upload needs its sha256. It is returned whatever the
    // upload gives back.
    artifact.url = co_await upload_artifact(*shard.http, reply->content, artifact.sha256, *task.artifact_upload);
  }
  if (config.record_samples) {
    if (auto rate = llm_speed_sample(reply->completion_tokens, request_seconds.count())) {
      auto record = [file = config.state.llm_history_file(), rate = *rate] { llm_history_record(file, rate); };
      co_await shard.pool.run(std::move(record));
    }
  }
  shard.progress(ShardPhase::Uploading, 0.9f, "产物就绪");
  co_return std::vector<Artifact>{std::move(artifact)};
}

}  // namespace ostrel
