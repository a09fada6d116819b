// The session loop and the once mode against the fake hub.

#include "transport/session.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/tests/session_fakes.hpp"
#include "tests/fixtures/async_runtime.hpp"
#include "tests/fixtures/fake_hub.hpp"

namespace ostrel {
namespace {

using testing::AsyncRuntime;
using testing::FakeAgent;
using testing::FakeHub;
using testing::hub_ack_payload;
using testing::hub_envelope;
using testing::HubFrame;
using testing::HubScript;
using testing::HubStep;
using testing::LogCapture;

// An acknowledgement that keeps the session quiet: the first heartbeat at once, the next an
// hour later.
const std::string kQuietAck = hub_envelope("hub.ack", hub_ack_payload(true, {{"heartbeat_interval_s", 3600}}));

Json assignment(std::string task_id) {
  return Json{{"task_id", std::move(task_id)},
              {"attempt", 1},
              {"shard", {{"index", 0}, {"count", 1}}},
              {"task_kind", "image.generate"},
              {"workflow", {{"format", "comfyui_api"}, {"body", Json::object()}}},
              {"budget", {{"reliability", "standard"}, {"price_usd_per_gpu_hour", 0.5}, {"max_gpu_seconds", 120}}},
              {"idempotency_key", "k-1"}};
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The lines that start with prefix, in order.
std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

TEST(SessionLoop, HelloFirstThenOnlineAndHeartbeatsOnTheAcknowledgedPeriod) {
  FakeHub hub({{HubStep::receive(),
                HubStep::send_text(hub_envelope(
                    "hub.ack", hub_ack_payload(true, {{"heartbeat_interval_s", 0}, {"credibility", 0.9}})))}});
  auto agent = std::make_shared<FakeAgent>();
  LogCapture log;
  auto runtime = std::make_unique<AsyncRuntime>();
  runtime->spawn(session_loop(testing::test_config(hub.url(), agent)));
  ASSERT_TRUE(hub.wait_frames(0, 3));  // the hello and two heartbeats, a second apart
  runtime.reset();

  auto frames = hub.connections().at(0).frames;
  EXPECT_EQ(frames[0].kind, HubFrame::Kind::Text);
  EXPECT_EQ(frames[0].data, to_compact(testing::test_hello()));
  for (std::uint64_t seq : {1, 2}) {
    auto beat = frames[seq].json();
    EXPECT_EQ(beat["type"], "node.heartbeat");
    EXPECT_EQ(beat["payload"]["seq"], seq);
  }
  auto lines = log.lines();
  EXPECT_TRUE(contains(lines, "[ostrel-agent] 已上线：node_status=online 心跳间隔=1s 信誉=Some(0.9)")) << joined(lines);
}

TEST(SessionLoop, PeriodFromTheAcknowledgementAndTheFirstHeartbeatAtOnce) {
  struct Case {
    const char* name;
    Json extra;
    const char* online;
  };
  // With periods this long only a first heartbeat sent at once reaches the hub during the test.
  const Case cases[] = {
      {"absent", Json::object(), "[ostrel-agent] 已上线：node_status=online 心跳间隔=5s 信誉=None"},
      {"an hour", {{"heartbeat_interval_s", 3600}, {"credibility", 1}},
       "[ostrel-agent] 已上线：node_status=online 心跳间隔=3600s 信誉=Some(1.0)"},
      {"too long for the clock", {{"heartbeat_interval_s", 1'000'000'000'000}},
       "[ostrel-agent] 已上线：node_status=online 心跳间隔=1000000000000s 信誉=None"},
  };
  for (const auto& c : cases) {
    FakeHub hub({{HubStep::receive(), HubStep::send_text(hub_envelope("hub.ack", hub_ack_payload(true, c.extra)))}});
    auto agent = std::make_shared<FakeAgent>();
    LogCapture log;
    auto runtime = std::make_unique<AsyncRuntime>();
    runtime->spawn(session_loop(testing::test_config(hub.url(), agent)));
    ASSERT_TRUE(hub.wait_frames(0, 2)) << c.name;
    runtime.reset();
    EXPECT_EQ(hub.connections().at(0).frames[1].json()["payload"]["seq"], 1) << c.name;
    auto lines = log.lines();
    EXPECT_TRUE(contains(lines, c.online)) << c.name << "\n" << joined(lines);
  }
}

TEST(SessionLoop, OnlineFramesAreDispatchedOrLoggedAndSkipped) {
  FakeHub hub({{HubStep::receive(), HubStep::send_text(kQuietAck), HubStep::ping(),
                HubStep::send_binary("\xff"), HubStep::send_text("not json"),
                HubStep::send_text(R"({"type":"task.cancel","payload":{"task_id":"t-0"}})"),
                HubStep::send_text(hub_envelope("node.weird", Json::object())),
                HubStep::send_text(hub_envelope("hub.ack", hub_ack_payload(true, {{"heartbeat_interval_s", 1}}))),
                HubStep::send_text(hub_envelope("task.cancel", {{"task_id", "t-1"}, {"reason", "owner"}})),
                HubStep::send_text(hub_envelope("task.cancel", {{"task_id", "fail-2"}})),
                HubStep::send_binary(hub_envelope("task.assign", assignment("t-3")))}});
  auto agent = std::make_shared<FakeAgent>();
  LogCapture log;
  auto runtime = std::make_unique<AsyncRuntime>();
  runtime->spawn(session_loop(testing::test_config(hub.url(), agent)));
  // The assignment is the last frame: once its answer is back, everything before it was handled.
  ASSERT_TRUE(hub.wait_until([](const auto& seen) {
    if (seen.empty()) return false;
    const auto& frames = seen[0].frames;
    return std::any_of(frames.begin(), frames.end(),
                       [](const HubFrame& f) { return f.data == R"({"assigned":"t-3"})"; });
  }));
  runtime.reset();

  EXPECT_EQ(hub.connections().size(), 1u) << "no frame ended the session";
  EXPECT_EQ(agent->cancelled(), (std::vector<std::string>{"t-1", "fail-2"}));
  auto lines = log.lines();
  const std::string expected[] = {
      "[ostrel-agent] 收到无法解析的消息：",
      "[ostrel-agent] 收到无法解析的消息：",
      "[ostrel-agent] 入站消息不合法：协议错误: 入站消息 task.cancel 缺少 v",
      "[ostrel-agent] 忽略未知消息类型：node.weird",
      "[ostrel-agent] 取消失败：执行错误: 取消 fail-2",
  };
  auto after_online = lines;
  after_online.erase(after_online.begin(),
                     std::find_if(after_online.begin(), after_online.end(),
                                  [](const std::string& l) { return l.starts_with("[ostrel-agent] 已上线"); }) +
                         1);
  ASSERT_EQ(after_online.size(), std::size(expected)) << joined(lines);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_TRUE(after_online[i].starts_with(expected[i])) << "line " << i << "\n" << joined(lines);
  }
}

TEST(SessionLoop, EverySessionEndCountsAndTheDelayGrows) {
  // Every connection is accepted, sends its first heartbeat and is closed by the hub.
  FakeHub hub({{HubStep::receive(), HubStep::send_text(kQuietAck), HubStep::receive(), HubStep::close()}});
  auto agent = std::make_shared<FakeAgent>();
  LogCapture log;
  auto runtime = std::make_unique<AsyncRuntime>();
  auto config = testing::test_config(hub.url(), agent);
  runtime->spawn(session_loop(config));
  ASSERT_TRUE(hub.wait_frames(3, 1));  // the fourth hello
  runtime.reset();

  for (const auto& connection : hub.connections()) {
    ASSERT_FALSE(connection.frames.empty());
    EXPECT_EQ(connection.frames[0].data, to_compact(testing::test_hello())) << "the same hello every time";
  }
  auto lines = log.lines();
  auto ends = starting_with(lines, "[ostrel-agent] 会话结束");
  ASSERT_GE(ends.size(), 3u) << joined(lines);
  EXPECT_EQ(ends[0], "[ostrel-agent] 会话结束（最后心跳 seq=1）");
  EXPECT_EQ(ends[1], "[ostrel-agent] 会话结束（最后心跳 seq=2）");  // the agent's count runs on
  auto breaks = starting_with(lines, "[ostrel-agent] 连接中断");
  ASSERT_GE(breaks.size(), 3u);
  EXPECT_EQ(breaks[0], "[ostrel-agent] 连接中断：协议错误: 连接已断开");
  auto delays = starting_with(lines, "[ostrel-agent] 0.");
  const std::vector<std::string> first_delays{"[ostrel-agent] 0.1 秒后重连（第 1 次）",
                                              "[ostrel-agent] 0.2 秒后重连（第 2 次）",
                                              "[ostrel-agent] 0.4 秒后重连（第 3 次）"};
  ASSERT_GE(delays.size(), 3u) << joined(lines);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 3), first_delays);
}

TEST(SessionLoop, SessionErrorsAreLoggedAndFollowedByAReconnect) {
  struct Case {
    const char* name;
    HubScript first;
    std::string line;  // the 连接中断 line, or its beginning when it ends with a library's text
    bool exact = true;
  };
  const std::vector<Case> cases{
      {"no acknowledgement in time", {HubStep::receive()}, "[ostrel-agent] 连接中断：等待 hub.ack 超时（300ms）"},
      {"refused with a reason",
       {HubStep::receive(),
        HubStep::send_text(
            hub_envelope("hub.ack", hub_ack_payload(false, {{"reason", "maintenance"}, {"node_status", "held"}})))},
       "[ostrel-agent] 连接中断：握手被拒: maintenance"},
      {"refused without a reason",
       {HubStep::receive(),
        HubStep::send_text(hub_envelope("hub.ack", hub_ack_payload(false, {{"node_status", "held"}})))},
       "[ostrel-agent] 连接中断：握手被拒: held"},
      {"refused later: the node status, not the reason",
       {HubStep::receive(), HubStep::send_text(kQuietAck),
        HubStep::send_text(hub_envelope(
            "hub.ack", hub_ack_payload(false, {{"reason", "maintenance"}, {"node_status", "suspended"}})))},
       "[ostrel-agent] 连接中断：握手被拒: suspended"},
      {"closed before the acknowledgement",
       {HubStep::receive(), HubStep::close()},
       "[ostrel-agent] 连接中断：协议错误: 连接在收到 hub.ack 前关闭"},
      {"text that is not JSON before the acknowledgement",
       {HubStep::receive(), HubStep::send_text("{")},
       "[ostrel-agent] 连接中断：协议错误: ",
       false},
      {"link dropped while online",
       {HubStep::receive(), HubStep::send_text(kQuietAck), HubStep::receive(), HubStep::drop()},
       "[ostrel-agent] 连接中断：连接失败: ",
       false},
  };
  for (const auto& c : cases) {
    FakeHub hub({c.first, {HubStep::receive(), HubStep::send_text(kQuietAck)}});
    auto agent = std::make_shared<FakeAgent>();
    LogCapture log;
    auto runtime = std::make_unique<AsyncRuntime>();
    runtime->spawn(session_loop(testing::test_config(hub.url(), agent)));
    ASSERT_TRUE(hub.wait_frames(1, 2)) << c.name;  // reconnected, online again
    // The ended session let go of its connection, also when the hub said nothing at all.
    EXPECT_TRUE(hub.wait_ended(0)) << c.name;
    runtime.reset();
    auto lines = log.lines();
    auto breaks = starting_with(lines, "[ostrel-agent] 连接中断");
    ASSERT_EQ(breaks.size(), 1u) << c.name << "\n" << joined(lines);
    if (c.exact) {
      EXPECT_EQ(breaks[0], c.line) << c.name;
    } else {
      EXPECT_TRUE(breaks[0].starts_with(c.line)) << c.name << ": " << breaks[0];
    }
    EXPECT_TRUE(contains(lines, "[ostrel-agent] 0.1 秒后重连（第 1 次）")) << c.name << "\n" << joined(lines);
  }
}

TEST(RunOnceSession, SendsHelloOneHeartbeatAndClose) {
  FakeHub hub({{HubStep::receive(), HubStep::send_text(kQuietAck)}});
  auto agent = std::make_shared<FakeAgent>();
  AsyncRuntime runtime;
  auto ack = runtime.run(run_once_session(testing::test_config(hub.url(), agent)));
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_TRUE(ack->accepted);
  ASSERT_TRUE(hub.wait_ended(0));

  auto frames = hub.connections().at(0).frames;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data, to_compact(testing::test_hello()));
  EXPECT_EQ(frames[1].kind, HubFrame::Kind::Text);
  EXPECT_EQ(frames[1].json()["type"], "node.heartbeat");
  EXPECT_EQ(frames[1].json()["payload"]["seq"], 1);
  EXPECT_EQ(frames[2].kind, HubFrame::Kind::Close);
  EXPECT_FALSE(frames[2].close_code.has_value());
}

TEST(RunOnceSession, ErrorTexts) {
  struct Case {
    const char* name;
    HubScript script;
    const char* error;
  };
  const Case cases[] = {
      {"refused with a reason",
       {HubStep::receive(), HubStep::send_text(hub_envelope("hub.ack", hub_ack_payload(false, {{"reason", "full"}})))},
       "握手被拒: full"},
      {"refused without a reason",
       {HubStep::receive(), HubStep::send_text(hub_envelope("hub.ack", hub_ack_payload(false)))},
       "握手被拒: node_status=rejected"},
      {"no acknowledgement", {HubStep::receive()}, "等待 hub.ack 超时（300ms）"},
      {"closed before the acknowledgement",
       {HubStep::receive(), HubStep::close()},
       "协议错误: 连接在收到 hub.ack 前关闭"},
  };
  for (const auto& c : cases) {
    FakeHub hub({c.script});
    auto agent = std::make_shared<FakeAgent>();
    AsyncRuntime runtime;
    auto ack = runtime.run(run_once_session(testing::test_config(hub.url(), agent)));
    ASSERT_FALSE(ack.has_value()) << c.name;
    EXPECT_EQ(ack.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
