#pragma once
// The LLM road: a shard whose workflow is an OpenAI-style chat request runs it on the local
// LLM server, keeps the answer as the shard's one text file, offers it for upload and adds its
// decode speed to the state folder's llm_history.json.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "http/http.hpp"
#include "runtime/executor.hpp"
#include "runtime/outcome.hpp"
#include "runtime/progress.hpp"
#include "runtime/shard.hpp"
#include "runtime/shard_context.hpp"
#include "runtime/task_error.hpp"

namespace ostrel {

// What the road takes from a chat reply; only content and completion_tokens are used.
struct ChatReply {
  std::string content;
  std::optional<std::string> model;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::string> finish_reason;

  bool operator==(const ChatReply&) const = default;
};

// "{base}/v1/chat/completions".
std::string chat_completions_url(const ServiceClient& client);

// A reply with an "error" member (any value, null included) is that error, classified by its
// compact JSON text; otherwise choices[0].message.content must be a string.
std::expected<ChatReply, TaskError> parse_chat_reply(const Json& reply);

// The answer file of a shard: "{task id}_shard{shard index}.txt" under the safe-name rule, or
// nothing when that name is refused.
std::optional<std::string> llm_answer_file_name(const ShardTask& task);

// The decode speed a finished request adds to the history: completion tokens per second of
// the whole request, when tokens were counted (not 0) and the request took at least 0.05 s.
std::optional<double> llm_speed_sample(std::optional<std::uint64_t> completion_tokens, double request_seconds);

// The road. Sends the workflow body (with "stream" forced to false when it is an object) as
// the chat request, limited by max_wait; writes the answer to the work folder, offers it to
// the upload target, records the speed sample when the config asks for samples, and reports
// (uploading, 0.9, "产物就绪"). Every failure of the request fails the shard. The stop
// flags are not read: a request under way runs to its end or its time limit. Arguments are
// borrowed: await the call at once.
boost::asio::awaitable<Step<std::vector<Artifact>>> run_llm_chat(const ShardContext& shard);

}  // namespace ostrel
