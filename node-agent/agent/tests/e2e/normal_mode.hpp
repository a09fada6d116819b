#pragma once
// What the normal-mode end-to-end tests share: a fake hub, ComfyUI, LLM server and file
// server on loopback, the agent started against them, and the helpers that read what the hub
// received.

#include <algorithm>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "agent/tests/e2e/agent_harness.hpp"
#include "tests/fixtures/fake_comfy.hpp"
#include "tests/fixtures/fake_hub.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/fixtures/png_image.hpp"

namespace ostrel::testing {

using Frames = std::vector<Json>;

inline Frames messages_in(const std::vector<HubConnection>& seen, std::size_t connection, const std::string& type) {
  Frames out;
  if (seen.size() <= connection) return out;
  for (const auto& frame : seen[connection].frames) {
    if (frame.kind != HubFrame::Kind::Text) continue;
    auto value = parse_json(frame.data);
    if (value && value->is_object() && value->value("type", "") == type) out.push_back(*value);
  }
  return out;
}

// Heartbeats every second, so a test waiting on the hub never waits long for the next frame.
inline const std::string kAck = hub_envelope("hub.ack", hub_ack_payload(true, {{"heartbeat_interval_s", 1}}));

inline Json llm_assignment(const std::string& task_id, const std::string& key, const std::string& upload_url,
                    Json inputs = Json::array()) {
  Json chat = {{"model", "fake-model"},
               {"messages", Json::array({{{"role", "user"}, {"content", "用一个词问好"}}})},
               {"stream", true}};
  return Json{{"task_id", task_id},
              {"attempt", 1},
              {"shard", {{"index", 0}, {"count", 1}}},
              {"task_kind", "llm.infer"},
              {"workflow", {{"format", "openai_chat"}, {"body", std::move(chat)}}},
              {"inputs", std::move(inputs)},
              {"budget", {{"reliability", "standard"}, {"price_usd_per_gpu_hour", 0.4}, {"max_gpu_seconds", 600}}},
              {"idempotency_key", key},
              {"hub", {{"artifact_upload", {{"method", "POST"}, {"url", upload_url}}}}}};
}

// An image workflow in ComfyUI's API form: a checkpoint, an input image, a sampler, a save node.
inline Json comfy_workflow() {
  return Json{{"4", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "sd15.safetensors"}}}}},
              {"10", {{"class_type", "LoadImage"}, {"inputs", {{"image", "input.png"}}}}},
              {"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 42}, {"steps", 2}, {"model", {"4", 0}}}}}},
              {"9", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"8", 0}}}}}}};
}

inline Json comfy_assignment(const std::string& task_id, const std::string& key, const std::string& upload_url,
                      Json inputs = Json::array()) {
  return Json{{"task_id", task_id},
              {"attempt", 2},
              {"shard", {{"index", 1}, {"count", 2}}},
              {"task_kind", "image.generate"},
              {"workflow", {{"format", "comfyui_api"}, {"body", comfy_workflow()}}},
              {"inputs", std::move(inputs)},
              {"budget", {{"reliability", "standard"}, {"price_usd_per_gpu_hour", 0.6}, {"max_gpu_seconds", 600}}},
              {"idempotency_key", key},
              {"hub", {{"artifact_upload", {{"method", "PUT"}, {"url", upload_url}}}}}};
}

inline std::string assign_text(const Json& payload) { return hub_envelope("task.assign", payload); }

// A script step: read until the agent has sent a progress message with this text.
inline HubStep until_progress(std::string message) {
  return HubStep::receive_until([message = std::move(message)](const HubFrame& frame) {
    auto value = parse_json(frame.data);
    return value && value->value("type", "") == "task.progress" &&
           (*value)["payload"].value("message", "") == message;
  });
}

// A script step: read until a heartbeat reports this state.
inline HubStep until_heartbeat_state(std::string state) {
  return HubStep::receive_until([state = std::move(state)](const HubFrame& frame) {
    auto value = parse_json(frame.data);
    return value && value->value("type", "") == "node.heartbeat" && (*value)["payload"].value("state", "") == state;
  });
}

// The agent in its normal mode against a hub that follows the given scripts.
class NormalMode : public AgentTest {
 protected:
  void start(std::vector<HubScript> scripts, std::map<std::string, std::optional<std::string>> env = {},
             std::vector<std::string> extra_args = {}) {
    hub_ = std::make_unique<FakeHub>(std::move(scripts));
    std::vector<std::string> args = {"--hub", hub_->url(), "--llm-port", std::to_string(llm_.port()),
                                     "--comfy-port", std::to_string(comfy_.port())};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    agent_ = std::make_unique<ChildProcess>(kAgentBinary, with_state(args), options(std::move(env)));
  }

  // The JSON frames of one connection whose type is this message type, in order.
  Frames messages(std::size_t connection, const std::string& type) const {
    return messages_in(hub_->connections(), connection, type);
  }

  // Blocks until the connection has brought `count` messages of the type.
  bool wait_messages(std::size_t connection, const std::string& type, std::size_t count) const {
    return hub_->wait_until([&](const std::vector<HubConnection>& seen) {
      return messages_in(seen, connection, type).size() >= count;
    });
  }

  // Blocks until the connection has brought a progress message with this text.
  bool wait_progress(std::size_t connection, const std::string& text) const {
    return hub_->wait_until([&](const std::vector<HubConnection>& seen) {
      auto progress = messages_in(seen, connection, "task.progress");
      return std::any_of(progress.begin(), progress.end(),
                         [&](const Json& message) { return message["payload"]["message"] == text; });
    });
  }

  // Whether a llama.cpp server of this machine answers on its fixed port (8080): the agent
  // would then send its LLM shards there rather than to the fake, which has to wait for
  // the hello to tell.
  bool foreign_llm_server() const {
    if (!hub_->wait_frames(0, 1)) return false;
    auto hello = parse_json(hub_->connections()[0].frames[0].data);
    return hello && (*hello)["payload"]["runtimes"]["facilities"][1].value("reachable", false);
  }

  // The agent's log so far, for failure messages.
  std::string log() const { return agent_ ? joined(agent_->err_lines()) : ""; }

  // Without OSTREL_ASSUME_IDLE the agent also watches the machine's CPU: a failure message
  // should say when something beside the test kept it at 90 % or more.
  std::string log_with_busy_hint() const {
    std::string text = log();
    if (text.find("状态事件 preempted") != std::string::npos ||
        text.find("状态事件 became_active") != std::string::npos) {
      text += "(the agent saw the machine busy: the CPU use reached 90 %; run this test with nothing beside it)\n";
    }
    return text;
  }

  FileServer files_;
  FakeLlm llm_;
  FakeComfy comfy_;
  std::unique_ptr<FakeHub> hub_;
  std::unique_ptr<ChildProcess> agent_;  // last: killed before the servers it talks to go away
};

}  // namespace ostrel::testing
