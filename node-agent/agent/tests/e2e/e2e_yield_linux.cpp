#include <algorithm>

#include <gtest/gtest.h>

#include "agent/tests/e2e/normal_mode.hpp"
#include "tests/fixtures/virtual_display.hpp"

namespace ostrel::testing {
namespace {

// The normal mode with an X server of its own: the input idle time is read from it.
class NormalModeOnX11 : public NormalMode {};

// The owner comes back while a shard runs: the shard runs to its end, and what the hub sends
// meanwhile is refused. Needs an X server for the input idle time, so the idle minutes are
// real here: the owner must first be away a full minute.
TEST_F(NormalModeOnX11, YieldsWhenTheOwnerComesBackDuringAShard) {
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
  ASSERT_TRUE(agent_->wait_for_line("[ostrel-agent] 状态事件 became_idle", std::chrono::seconds(120)))
      << log_with_busy_hint();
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
  EXPECT_TRUE(agent_->wait_for_line("[ostrel-agent] state=yield（在跑 1 片）→ 退回派发 t-refused"))
      << log_with_busy_hint();

  // Yield raises no flag: the shard ends as it would have.
  comfy_.release_history();
  ASSERT_TRUE(wait_messages(0, "task.result", 2)) << log_with_busy_hint();
  auto finished = messages(0, "task.result").at(1)["payload"];
  EXPECT_EQ(finished["task_id"], "t-yield");
  EXPECT_EQ(finished["status"], "succeeded") << finished.dump();
  EXPECT_TRUE(agent_->wait_for_line("[ostrel-agent] yield_completed")) << log_with_busy_hint();
  EXPECT_TRUE(agent_->wait_for_line("[ostrel-agent] 分片 t-yield 结束：Executed { status: \"succeeded\" }"))
      << log_with_busy_hint();
  auto beats = messages(0, "node.heartbeat");
  auto yielding =
      std::find_if(beats.begin(), beats.end(), [](const Json& b) { return b["payload"]["state"] == "yield"; });
  ASSERT_NE(yielding, beats.end());
  EXPECT_EQ((*yielding)["payload"]["current_task_id"], "t-yield");
  EXPECT_LT((*yielding)["payload"]["seconds_since_user_input"].get<std::uint64_t>(), 60u);
}

}  // namespace
}  // namespace ostrel::testing
