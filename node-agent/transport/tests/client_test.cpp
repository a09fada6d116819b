#include "transport/client.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/async_runtime.hpp"
#include "tests/fixtures/fake_hub.hpp"
#include "tests/fixtures/test_tls.hpp"

namespace ostrel {
namespace {

using testing::AsyncRuntime;
using testing::FakeHub;
using testing::hub_ack_payload;
using testing::hub_envelope;
using testing::HubStep;
using namespace std::chrono_literals;

TEST(MessageText, OfEveryKindOfFrame) {
  struct Case {
    const char* name;
    WsFrame frame;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"text unchanged", {WsFrame::Kind::Text, "{\"a\":\"é\"}"}, "{\"a\":\"é\"}"},
      {"binary as UTF-8", {WsFrame::Kind::Binary, "{\"a\":1}"}, "{\"a\":1}"},
      {"binary with invalid bytes repaired", {WsFrame::Kind::Binary, "a\xff" "b"}, "a\xEF\xBF\xBD" "b"},
      {"ping", {WsFrame::Kind::Ping, "x"}, std::nullopt},
      {"pong", {WsFrame::Kind::Pong, "x"}, std::nullopt},
      {"close", {WsFrame::Kind::Close, "bye"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(message_text(c.frame), c.text) << c.name;
}

TEST(HubAckFromFrame, DecodesThePayloadOnly) {
  auto frame = parse_json(hub_envelope("hub.ack", hub_ack_payload(true, {{"heartbeat_interval_s", 7}})));
  ASSERT_TRUE(frame.has_value());
  frame->erase("v");  // the envelope's other keys are not checked here
  auto ack = HubAck::from_frame(*frame);
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_TRUE(ack->accepted);
  EXPECT_EQ(ack->heartbeat_interval_s, 7u);

  auto missing = HubAck::from_frame(Json{{"type", "hub.ack"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "协议错误: hub.ack 解析失败: invalid type: null, expected struct HubAck");

  auto wrong = HubAck::from_frame(Json{{"type", "hub.ack"}, {"payload", Json{{"accepted", "yes"}}}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), R"(协议错误: hub.ack 解析失败: invalid type: string "yes", expected a boolean)");
}

// Connects to the hub, sends a hello and waits for the acknowledgement, split or not.
asio::awaitable<std::expected<HubAck, TransportError>> hello_and_wait(std::string url, bool split,
                                                                      std::chrono::nanoseconds ack_timeout) {
  auto connection = co_await connect_hub(url, "");
  if (!connection) co_return std::unexpected(connection.error());
  if (auto sent = co_await (*connection)->write_text("hello"); !sent) {
    co_return std::unexpected(TransportError::connect(sent.error().message()));
  }
  if (!split) co_return co_await wait_hub_ack_once(*connection, ack_timeout);
  auto halves = split_connection(*connection, co_await asio::this_coro::executor);
  co_return co_await wait_hub_ack(halves.read, ack_timeout);
}

TEST(WaitHubAck, OutcomesOfTheWait) {
  const std::string ack = hub_envelope("hub.ack", hub_ack_payload(true, {{"node_status", "probation"}}));
  struct Case {
    const char* name;
    testing::HubScript script;
    // The node status of the accepted acknowledgement, or the error's display text.
    std::string outcome;
    bool accepted = true;
  };
  const std::vector<Case> cases{
      {"ack in a text frame", {HubStep::receive(), HubStep::send_text(ack)}, "probation"},
      {"ack in a binary frame", {HubStep::receive(), HubStep::send_binary(ack)}, "probation"},
      {"other frames before the ack are dropped",
       {HubStep::receive(), HubStep::ping(), HubStep::send_text(hub_envelope("task.assign", Json::object())),
        HubStep::send_text(R"({"type":"HUB.ACK","payload":{}})"),
        HubStep::send_text(R"({"type":"hub.ack ","payload":{}})"), HubStep::send_text(R"({"type":1})"),
        HubStep::send_text("[1,2]"), HubStep::send_text("\"hub.ack\""), HubStep::send_text(ack)},
       "probation"},
      {"text that is not JSON ends the wait",
       {HubStep::receive(), HubStep::send_text("not json"), HubStep::send_text(ack)},
       "协议错误: ",
       false},
      {"ack without payload",
       {HubStep::receive(), HubStep::send_text(R"({"type":"hub.ack","v":"0.1","id":"1","ts":"t"})")},
       "协议错误: hub.ack 解析失败: invalid type: null, expected struct HubAck",
       false},
      {"refusing ack is still an ack",
       {HubStep::receive(), HubStep::send_text(hub_envelope("hub.ack", hub_ack_payload(false)))},
       "rejected"},
      {"closed before the ack", {HubStep::receive(), HubStep::close()}, "协议错误: 连接在收到 hub.ack 前关闭", false},
      {"link dropped before the ack", {HubStep::receive(), HubStep::drop()}, "连接失败: ", false},
      {"no ack in time", {HubStep::receive()}, "等待 hub.ack 超时（300ms）", false},
  };
  for (bool split : {true, false}) {
    for (const auto& c : cases) {
      std::string name = std::string(split ? "wait_hub_ack, " : "wait_hub_ack_once, ") + c.name;
      FakeHub hub({c.script});
      AsyncRuntime runtime;
      auto result = runtime.run(hello_and_wait(hub.url(), split, 300ms));
      if (c.accepted) {
        ASSERT_TRUE(result.has_value()) << name << ": " << result.error().message();
        EXPECT_EQ(result->node_status, c.outcome) << name;
      } else {
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_TRUE(result.error().message().starts_with(c.outcome)) << name << ": " << result.error().message();
      }
      // The wait never closes the connection itself.
      auto seen = hub.connections();
      ASSERT_EQ(seen.size(), 1u) << name;
      EXPECT_EQ(seen[0].frames.at(0).data, "hello") << name;
    }
  }
}

TEST(WaitHubAck, TimeoutCountsWholeMilliseconds) {
  EXPECT_EQ(ack_timeout_error(10s).message(), "等待 hub.ack 超时（10000ms）");
  EXPECT_EQ(ack_timeout_error(std::chrono::nanoseconds(1'999'999)).message(), "等待 hub.ack 超时（1ms）");
}

TEST(ConnectHub, FailuresStartWithTheUrl) {
  auto pki = testing::make_test_pki();
  auto stranger = testing::make_test_pki();
  FakeHub trusted_hub({}, pki.server);
  FakeHub unknown_root_hub({}, stranger.server);
  struct Case {
    const char* name;
    std::string url;
    const char* error;  // a part of the Connect text after the URL; null when it connects
  };
  const Case cases[] = {
      {"wss signed by the trusted root", trusted_hub.url(), nullptr},
      {"wss signed by an unknown root", unknown_root_hub.url(), "certificate verify failed"},
      {"http is no WebSocket scheme", "http://127.0.0.1:1/ws/node", "unsupported URL scheme: http"},
  };
  AsyncRuntime runtime;
  for (const auto& c : cases) {
    auto connection = runtime.run(connect_hub(c.url, pki.root_pem));
    if (c.error == nullptr) {
      EXPECT_TRUE(connection.has_value()) << c.name << ": " << connection.error().message();
      continue;
    }
    ASSERT_FALSE(connection.has_value()) << c.name;
    EXPECT_EQ(connection.error().kind, TransportError::Kind::Connect) << c.name;
    EXPECT_TRUE(connection.error().text.starts_with(c.url + ": ")) << c.name << ": " << connection.error().text;
    EXPECT_NE(connection.error().text.find(c.error), std::string::npos) << c.name << ": " << connection.error().text;
  }
}

}  // namespace
}  // namespace ostrel
