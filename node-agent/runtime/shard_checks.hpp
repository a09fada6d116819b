#pragma once
// The checks a shard passes before anything is fetched: the machine's VRAM against the
// assignment, the workflow format that picks the road, the chosen local server's reachability
// and the work folder's free space. Each answers the error that fails the shard, or nothing.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/shard_context.hpp"
#include "runtime/task_error.hpp"

namespace ostrel {

enum class Road { Comfy, Llm };

// "comfyui_api" takes the ComfyUI road, "openai_chat" the LLM road; nothing else is run.
std::optional<Road> road_for(std::string_view format);

// A requirement above a known VRAM size fails; an unknown size (0) passes every requirement.
std::optional<TaskError> check_vram(const ExecutorConfig& config, const ShardTask& task);

// The format error of a workflow that no road runs.
TaskError unsupported_format(std::string_view format);

// ComfyUI must answer its status path with JSON; the LLM server must answer /v1/models with
// any status below 500 (one without the path answers 404).
boost::asio::awaitable<std::optional<TaskError>> check_reachable(const ShardContext& shard, Road road);

// A known free space below the minimum fails; no answer passes.
boost::asio::awaitable<std::optional<TaskError>> check_free_disk(const ShardContext& shard);

}  // namespace ostrel
