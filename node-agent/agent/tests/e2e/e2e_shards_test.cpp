// The program's normal mode, run as a child process: it connects to the fake hub, which
// assigns shards that run on the fake LLM server and the fake ComfyUI, with inputs from and
// uploads to the fake file server.

#include <algorithm>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "node-agent/agent/tests/e2e/agent_harness.hpp"
#include "tests/fixtures/fake_comfy.hpp"
#include "tests/fixtures/fake_hub.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/fixtures/png_image.hpp"
#include "tests/fixtures/virtual_display.hpp"

namespace ostrel::testing {
namespace {

using Frames = std::vector<Json>;

Frames messages_in(const std::vector<HubConnection>& seen, std::size_t connection, const std::string& type) {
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
const std::string kAck = hub_envelope("hub.ack", hub_ack_payload(true, {{"heartbeat_interval_s", 1}}));

Json llm_assignment(const std::string& task_id, const std::string& key, const std::string& upload_url,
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
Json comfy_workflow() {
  return Json{{"4", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "sd15.safetensors"}}}}},
              {"10", {{"class_type", "LoadImage"}, {"inputs", {{"image", "input.png"}}}}},
              {"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 42}, {"steps", 2}, {"model", {"4", 0}}}}}},
              {"9", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"8", 0}}}}}}};
}

Json comfy_assignment(const std::string& task_id, const std::string& key, const std::string& upload_url,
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

std::string assign_text(const Json& payload) { return hub_envelope("task.assign", payload); }

// A script step: read until the agent has sent a progress message with this text.
HubStep until_progress(std::string message) {
  return HubStep::receive_until([message = std::move(message)](const HubFrame& frame) {
    auto value = parse_json(frame.data);
    return value && value->value("type", "") == "task.progress" &&
           (*value)["payload"].value("message", "") == message;
  });
}

// A script step: read until a heartbeat reports this state.
HubStep until_heartbeat_state(std::string state) {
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
    if (text.find("状态事件 preempted") != std::string::npos || text.find("状态事件 became_active") != std::string::npos) {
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

// (phase, message) of each progress message.
std::vector<std::pair<std::string, std::string>> phases(const Frames& progress) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& message : progress) out.emplace_back(message["payload"]["phase"], message["payload"]["message"]);
  return out;
}

TEST_F(NormalMode, RunsAnLlmShardWithAnInputToItsResultAndUploadsTheAnswer) {
  const std::string prompt = "提示词文件";
  Json inputs = Json::array({{{"name", "prompt.txt"}, {"url", files_.add_file("prompt.txt", prompt)},
                              {"sha256", sha256_hex(prompt)}}});
  std::string sink = files_.add_sink("/upload") + "?digest={sha256}";
  llm_.answer_chat({.content = "你好", .completion_tokens = 3});
  start({{HubStep::receive(), HubStep::send_text(kAck),
          HubStep::send_text(assign_text(llm_assignment("t-llm", "k-llm", sink, inputs))),
          HubStep::receive_until_type("task.result")}});
  if (foreign_llm_server()) GTEST_SKIP() << "a llama.cpp server on port 8080 of this machine takes the LLM shards";

  ASSERT_TRUE(wait_messages(0, "task.result", 1)) << log();
  auto result = messages(0, "task.result").at(0)["payload"];
  EXPECT_EQ(result["task_id"], "t-llm");
  EXPECT_EQ(result["attempt"], 1);
  EXPECT_EQ(result["shard_index"], 0);
  EXPECT_EQ(result["status"], "succeeded") << result.dump();
  EXPECT_FALSE(result.contains("error")) << result.dump();
  EXPECT_TRUE(result["gpu_seconds"].is_number());

  // The answer became the one artifact, uploaded at once to the target with its digest.
  const std::string digest = sha256_hex("你好");
  ASSERT_EQ(result["artifacts"].size(), 1u) << result.dump();
  const Json& artifact = result["artifacts"][0];
  EXPECT_EQ(artifact["name"], "t-llm_shard0.txt");
  EXPECT_EQ(artifact["sha256"], digest);
  EXPECT_EQ(artifact["bytes"], std::string("你好").size());
  EXPECT_EQ(artifact["url"], files_.url("/upload?digest=" + digest));
  auto uploads = files_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(uploads[0].target, "/upload?digest=" + digest);
  EXPECT_EQ(uploads[0].content_type, "application/octet-stream");
  EXPECT_EQ(uploads[0].body, "你好");

  // The chat went to the fake LLM without streaming; the input and the answer are in the work folder.
  auto chats = llm_.chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(json_of(chats[0].body)["stream"], false);
  EXPECT_EQ(read_file(state_dir() / "work" / "prompt.txt"), prompt);
  EXPECT_EQ(read_file(state_dir() / "work" / "t-llm_shard0.txt"), "你好");

  // Every step of the road reached the hub, one message per update, all before the result.
  auto progress = messages(0, "task.progress");
  EXPECT_EQ(phases(progress), (std::vector<std::pair<std::string, std::string>>{
                                  {"validating", "校验本机能力与设施可用性"},
                                  {"downloading", "拉取 1 个输入文件"},
                                  {"downloading", "已拉取 prompt.txt"},
                                  {"executing", "本地 LLM 推理中"},
                                  {"uploading", "产物就绪"},
                                  {"done", "分片完成"},
                              }));
  for (const auto& message : progress) {
    const Json& payload = message["payload"];
    EXPECT_EQ(payload["task_id"], "t-llm");
    EXPECT_EQ(payload["gpu_seconds_elapsed"], payload["charged_seconds_hint"]) << payload.dump();
  }

  // Heartbeats count up from 1; the result is logged and kept under the state folder.
  auto beats = messages(0, "node.heartbeat");
  ASSERT_FALSE(beats.empty());
  for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(beats[i]["payload"]["seq"], i + 1);
  EXPECT_TRUE(agent_->wait_for_line("[ostrel-agent] 分片 t-llm 结束：Executed { status: \"succeeded\" }")) << log();
  EXPECT_TRUE(agent_->wait_for_line("[ostrel-agent] 已上线：node_status=online 心跳间隔=1s 信誉=None")) << log();
  EXPECT_FALSE(std::filesystem::is_empty(state_dir() / "idempotency"));
}

TEST_F(NormalMode, AnswersARepeatedAssignmentOnANewSessionWithTheStoredResult) {
  std::string sink = files_.add_sink("/upload");
  Json assignment = llm_assignment("t-again", "k-again", sink);
  // The first session gets the result and then drops; the hub asks again on the next one, as
  // a hub does that never saw the answer.
  start({{HubStep::receive(), HubStep::send_text(kAck), HubStep::send_text(assign_text(assignment)),
          HubStep::receive_until_type("task.result"), HubStep::drop()},
         {HubStep::receive(), HubStep::send_text(kAck), HubStep::send_text(assign_text(assignment)),
          HubStep::receive_until_type("task.result")}});
  if (foreign_llm_server()) GTEST_SKIP() << "a llama.cpp server on port 8080 of this machine takes the LLM shards";

  ASSERT_TRUE(wait_messages(1, "task.result", 1)) << log();
  ASSERT_TRUE(agent_->wait_for_line("[ostrel-agent] 分片 t-again 结束：Duplicate { cached: ")) << log();
  auto first = messages(0, "task.result");
  auto second = messages(1, "task.result");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0]["payload"]["status"], "succeeded");
  EXPECT_EQ(second[0]["payload"], first[0]["payload"]) << "the stored result, for the same assignment";
  EXPECT_NE(second[0]["id"], first[0]["id"]) << "in a new envelope";
  EXPECT_TRUE(messages(1, "task.progress").empty()) << "nothing ran the second time";
  EXPECT_EQ(llm_.chat_requests().size(), 1u);
  EXPECT_EQ(files_.uploads().size(), 1u);
  // Heartbeats go on counting across the reconnect.
  ASSERT_TRUE(wait_messages(1, "node.heartbeat", 1));
  auto beats = messages(1, "node.heartbeat");
  EXPECT_GT(beats.at(0)["payload"]["seq"].get<std::uint64_t>(), messages(0, "node.heartbeat").size());
}

// Where an (phase, message) pair first appears at or after `from`, or the list's size.
std::size_t find_step(const std::vector<std::pair<std::string, std::string>>& steps, std::size_t from,
                      const std::pair<std::string, std::string>& step) {
  while (from < steps.size() && steps[from] != step) ++from;
  return from;
}

TEST_F(NormalMode, RunsAComfyShardWithAnInputImageAndUploadsTheOutput) {
  const std::string input = png_image(16, 16, 1);
  const std::string output = png_image(64, 48, 7);
  Json inputs = Json::array({{{"name", "input.png"}, {"url", files_.add_file("input.png", input)},
                              {"sha256", sha256_hex(input)}}});
  std::vector<FakeComfyOutput> outputs = {{"9", {{.filename = "ostrel_00001_.png", .bytes = output}}}};
  comfy_.set_run({.outputs = outputs, .pending_polls = 1, .ws_messages = comfy_run_messages("prompt-1", outputs)});
  std::string sink = files_.add_sink("/artifacts") + "?sha={sha256}";
  start({{HubStep::receive(), HubStep::send_text(kAck),
          HubStep::send_text(assign_text(comfy_assignment("t-comfy", "k-comfy", sink, inputs))),
          HubStep::receive_until_type("task.result")}});

  ASSERT_TRUE(wait_messages(0, "task.result", 1)) << log();
  EXPECT_TRUE(agent_->wait_for_line("[ostrel-agent] 分片 t-comfy 结束：Executed { status: \"succeeded\" }")) << log();
  auto result = messages(0, "task.result").at(0)["payload"];
  EXPECT_EQ(result["status"], "succeeded") << result.dump();
  EXPECT_EQ(result["attempt"], 2);
  EXPECT_EQ(result["shard_index"], 1);
  const std::string digest = sha256_hex(output);
  ASSERT_EQ(result["artifacts"].size(), 1u) << result.dump();
  const Json& artifact = result["artifacts"][0];
  EXPECT_EQ(artifact["name"], "ostrel_00001_.png");
  EXPECT_EQ(artifact["sha256"], digest);
  EXPECT_EQ(artifact["mime"], "image/png");
  EXPECT_EQ(artifact["width"], 64);
  EXPECT_EQ(artifact["height"], 48);
  EXPECT_EQ(artifact["url"], files_.url("/artifacts?sha=" + digest));

  // The input reached ComfyUI's input folder, the workflow its queue under the shard's client id.
  EXPECT_EQ(comfy_.input("input.png"), input);
  auto prompts = comfy_.prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["client_id"], "ostrel-t-comfy-1");
  EXPECT_EQ(prompts[0]["prompt"], comfy_workflow());
  ASSERT_EQ(comfy_.ws_targets().size(), 1u);
  EXPECT_EQ(comfy_.ws_targets()[0], "/ws?clientId=ostrel-t-comfy-1");

  // The image went to the sink, once, with the generic content type.
  auto uploads = files_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_EQ(uploads[0].content_type, "application/octet-stream");
  EXPECT_EQ(uploads[0].body, output);
  EXPECT_EQ(read_file(state_dir() / "work" / "ostrel_00001_.png"), output);

  // The road's steps in their order; the socket's sampling notes come in between.
  auto steps = phases(messages(0, "task.progress"));
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), std::make_pair(std::string("validating"), std::string("校验本机能力与设施可用性")));
  EXPECT_EQ(steps.back(), std::make_pair(std::string("done"), std::string("分片完成")));
  std::size_t at = 0;
  for (const auto& step : std::vector<std::pair<std::string, std::string>>{
           {"downloading", "拉取 1 个输入文件"},
           {"preparing", "提交到本地 ComfyUI"},
           {"preparing", "模型已变更，已卸载旧模型"},
           {"executing", "已提交到本地 ComfyUI 队列"},
           {"uploading", "下载 1 个产物"},
       }) {
    at = find_step(steps, at, step);
    EXPECT_LT(at, steps.size()) << step.first << " " << step.second << " missing or out of order";
  }
}

TEST_F(NormalMode, ACancelStopsTheRunningShard) {
  comfy_.set_run({.outputs = {{"9", {{.filename = "never.png", .bytes = png_image(8, 8)}}}}});
  comfy_.hold_history();  // the prompt runs until the test says otherwise
  start({{HubStep::receive(), HubStep::send_text(kAck),
          HubStep::send_text(assign_text(comfy_assignment("t-cancel", "k-cancel", files_.add_sink("/upload")))),
          until_progress("已提交到本地 ComfyUI 队列"),
          HubStep::send_text(hub_envelope("task.cancel", {{"task_id", "t-cancel"}, {"reason", "房东取消"}})),
          HubStep::receive_until_type("task.result")}});

  ASSERT_TRUE(wait_messages(0, "task.result", 1)) << log();
  EXPECT_TRUE(agent_->wait_for_line("[ostrel-agent] 收到 task.cancel：t-cancel Some(\"房东取消\")")) << log();
  EXPECT_TRUE(agent_->wait_for_line("[ostrel-agent] 分片 t-cancel 结束：Executed { status: \"cancelled\" }")) << log();
  auto result = messages(0, "task.result").at(0)["payload"];
  EXPECT_EQ(result["status"], "cancelled") << result.dump();
  EXPECT_FALSE(result.contains("error")) << result.dump();
  EXPECT_TRUE(result.value("artifacts", Json::array()).empty()) << result.dump();
  EXPECT_TRUE(files_.uploads().empty());
  auto lines = comfy_.request_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /view"), 0) << "no output was fetched";
}

// The owner comes back while a shard runs: the shard runs to its end, and what the hub sends
// meanwhile is refused. Needs an X server for the input idle time, so the idle minutes are
// real here: the owner must first be away a full minute.
TEST_F(NormalMode, YieldsWhenTheOwnerComesBackDuringAShard) {
  if (!std::filesystem::exists(kXvfb) || !std::filesystem::exists(kXdotool)) {
    GTEST_SKIP() << "Xvfb or xdotool is not installed (Debian packages xvfb, xdotool; scripts/deps installs them)";
  }
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  std::vector<FakeComfyOutput> outputs = {{"9", {{.filename = "yield.png", .bytes = png_image(8, 8)}}}};
  comfy_.set_run({.outputs = outputs});
  comfy_.hold_history();
  std::string sink = files_.add_sink("/upload");
  start({{HubStep::receive(), HubStep::send_text(kAck), until_heartbeat_state("idle"),
          HubStep::send_text(assign_text(comfy_assignment("t-yield", "k-yield", sink))),
          until_heartbeat_state("yield"),
          HubStep::send_text(assign_text(comfy_assignment("t-refused", "k-refused", sink))),
          HubStep::receive_until_type("task.result")}},
        {{"OSTREL_ASSUME_IDLE", std::nullopt}, {"DISPLAY", display.name()}}, {"--idle-minutes", "1"});

  // A minute without input makes the machine idle, and the hub assigns the shard.
  ASSERT_TRUE(agent_->wait_for_line("[ostrel-agent] 状态事件 became_idle", std::chrono::seconds(120))) << log_with_busy_hint();
  ASSERT_TRUE(wait_progress(0, "已提交到本地 ComfyUI 队列")) << log_with_busy_hint();

  ASSERT_TRUE(display.move_pointer(100, 120)) << "xdotool failed";
  ASSERT_TRUE(agent_->wait_for_line("[ostrel-agent] 状态事件 yield_requested")) << log_with_busy_hint();
  ASSERT_TRUE(wait_messages(0, "task.result", 1)) << log_with_busy_hint();
  auto refusal = messages(0, "task.result").at(0)["payload"];
  EXPECT_EQ(refusal["task_id"], "t-refused");
  EXPECT_EQ(refusal["status"], "preempted");
  EXPECT_EQ(refusal["gpu_seconds"], 0.0);
  EXPECT_EQ(refusal["error"]["code"], "preempted_by_host") << refusal.dump();
  EXPECT_EQ(refusal["error"]["detail"], "节点当前 state=yield，不接新分片") << refusal.dump();
  EXPECT_TRUE(agent_->wait_for_line("[ostrel-agent] state=yield（在跑 1 片）→ 退回派发 t-refused")) << log_with_busy_hint();

  // Yield raises no flag: the shard ends as it would have.
  comfy_.release_history();
  ASSERT_TRUE(wait_messages(0, "task.result", 2)) << log_with_busy_hint();
  auto finished = messages(0, "task.result").at(1)["payload"];
  EXPECT_EQ(finished["task_id"], "t-yield");
  EXPECT_EQ(finished["status"], "succeeded") << finished.dump();
  EXPECT_TRUE(agent_->wait_for_line("[ostrel-agent] yield_completed")) << log_with_busy_hint();
  EXPECT_TRUE(agent_->wait_for_line("[ostrel-agent] 分片 t-yield 结束：Executed { status: \"succeeded\" }")) << log_with_busy_hint();
  auto beats = messages(0, "node.heartbeat");
  auto yielding = std::find_if(beats.begin(), beats.end(), [](const Json& b) { return b["payload"]["state"] == "yield"; });
  ASSERT_NE(yielding, beats.end());
  EXPECT_EQ((*yielding)["payload"]["current_task_id"], "t-yield");
  EXPECT_LT((*yielding)["payload"]["seconds_since_user_input"].get<std::uint64_t>(), 60u);
}

}  // namespace
}  // namespace ostrel::testing
