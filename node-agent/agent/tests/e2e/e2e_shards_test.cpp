// The program's normal mode, run as a child process: it connects to the fake hub, which
// assigns shards that run on the fake LLM server and the fake ComfyUI, with inputs from and
// uploads to the fake file server.

#include <algorithm>

#include <gtest/gtest.h>

#include "agent/tests/e2e/normal_mode.hpp"

namespace ostrel::testing {
namespace {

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

}  // namespace
}  // namespace ostrel::testing
