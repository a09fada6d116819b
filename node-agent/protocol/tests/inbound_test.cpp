#include "protocol/inbound.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "tests/fixtures/json_text.hpp"

namespace ostrel {
namespace {

using testing::parse_test_json;

constexpr const char* kAck = R"({"node_id":"dev_0123abcd","accepted":true,"node_status":"online",)"
                             R"("server_time":"2026-01-01T00:00:00.000Z"})";

// The acknowledgement above with one more member spliced in.
Json ack_with(std::string_view member) {
  std::string text = kAck;
  text.pop_back();
  text += ",";
  text += member;
  text += "}";
  return parse_test_json(text);
}

TEST(HubAckDecode, ReadsEveryField) {
  auto ack = HubAck::from_json(ack_with(
      R"("reason":"ok","heartbeat_interval_s":30,"credibility":1,"next_messages":["task.assign"],)"
      R"("policy_overrides":{"allow_container":true,"idle_minutes":3,"allowed_task_kinds":["llm.infer"],)"
      R"("floor_price_usd_per_gpu_hour":0.25,"active_window":{"from":"22:00","to":"08:00"},"max_temp_c":75})"));
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(ack->node_id, "dev_0123abcd");
  EXPECT_TRUE(ack->accepted);
  EXPECT_EQ(ack->node_status, "online");
  EXPECT_EQ(ack->server_time, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(ack->reason, "ok");
  EXPECT_EQ(ack->heartbeat_interval_s, 30u);
  EXPECT_EQ(ack->credibility, 1.0);  // an integer reads as a double
  EXPECT_EQ(ack->next_messages, std::vector<std::string>{"task.assign"});
  Policy policy;
  policy.allow_container = true;
  policy.idle_minutes = 3;
  policy.allowed_task_kinds = std::vector<std::string>{"llm.infer"};
  policy.floor_price_usd_per_gpu_hour = 0.25;
  policy.active_window = ActiveWindow{"22:00", "08:00"};
  policy.max_temp_c = 75;
  EXPECT_EQ(ack->policy_overrides, policy);
}

TEST(HubAckDecode, ArrayFormTakesNineElements) {
  auto ack =
      HubAck::from_json(parse_test_json(R"(["n",false,"s","t","busy",null,0.5,[null,null,null,null,null,null],null])"));
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_FALSE(ack->accepted);
  EXPECT_EQ(ack->reason, "busy");
  EXPECT_FALSE(ack->heartbeat_interval_s.has_value());
  EXPECT_EQ(ack->policy_overrides, Policy{});  // present, every field absent: nothing defaulted
}

TEST(HubAckDecode, RefusalTexts) {
  struct Case {
    const char* name;
    Json payload;
    const char* error;
  };
  const Case cases[] = {
      {"interval as float", ack_with(R"("heartbeat_interval_s":2.5)"),
       "invalid type: floating point `2.5`, expected u64"},
      {"interval negative", ack_with(R"("heartbeat_interval_s":-1)"), "invalid value: integer `-1`, expected u64"},
      {"interval as text", ack_with(R"("heartbeat_interval_s":"30")"), R"(invalid type: string "30", expected u64)"},
      {"max_temp_c beyond u32", ack_with(R"("policy_overrides":{"max_temp_c":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"active window without to", ack_with(R"("policy_overrides":{"active_window":{"from":"22:00"}})"),
       "missing field `to`"},
      {"active window array too short", ack_with(R"("policy_overrides":{"active_window":["22:00"]})"),
       "invalid length 1, expected struct ActiveWindow with 2 elements"},
      {"policy as text", ack_with(R"("policy_overrides":"none")"),
       R"(invalid type: string "none", expected struct Policy)"},
      {"policy array too short", ack_with(R"("policy_overrides":[true])"),
       "invalid length 1, expected struct Policy with 6 elements"},
      {"next message not text", ack_with(R"("next_messages":["a",1])"),
       "invalid type: integer `1`, expected a string"},
      {"accepted before node_id in byte order", parse_test_json(R"({"accepted":"yes","node_id":5})"),
       R"(invalid type: string "yes", expected a boolean)"},
      {"wrong value before a missing key",
       parse_test_json(R"({"node_id":"n","accepted":true,"node_status":3})"),
       "invalid type: integer `3`, expected a string"},
      {"missing server_time", parse_test_json(R"({"node_id":"n","accepted":true,"node_status":"s"})"),
       "missing field `server_time`"},
      {"null", parse_test_json("null"), "invalid type: null, expected struct HubAck"},
      {"array of eight", parse_test_json(R"(["n",true,"s","t",null,null,null,null])"),
       "invalid length 8, expected struct HubAck with 9 elements"},
      {"array of ten", parse_test_json(R"(["n",true,"s","t",null,null,null,null,null,null])"),
       "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto ack = HubAck::from_json(c.payload);
    ASSERT_FALSE(ack.has_value()) << c.name;
    EXPECT_EQ(ack.error().message(), c.error) << c.name;
  }
}

TEST(HubAckDecode, UnknownAndNullMembersAreAbsent) {
  auto ack = HubAck::from_json(ack_with(R"("Reason":"x","extra":{"any":[1,2]},"reason":null,"credibility":null)"));
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_FALSE(ack->reason.has_value());
  EXPECT_FALSE(ack->credibility.has_value());
}

TEST(HubAckHeartbeat, PeriodFromTheAcknowledgement) {
  struct Case {
    std::optional<std::uint64_t> seconds;
    std::chrono::seconds period;
  };
  const Case cases[] = {
      {std::nullopt, std::chrono::seconds(5)},
      {0, std::chrono::seconds(1)},
      {1, std::chrono::seconds(1)},
      {30, std::chrono::seconds(30)},
      {UINT64_MAX, std::chrono::seconds::max()},
  };
  for (const auto& c : cases) {
    HubAck ack;
    ack.heartbeat_interval_s = c.seconds;
    EXPECT_EQ(ack.heartbeat_interval(), c.period) << (c.seconds ? std::to_string(*c.seconds) : "absent");
  }
}

TEST(TaskCancelDecode, FormsAndRefusals) {
  struct Case {
    const char* json;
    std::optional<TaskCancel> cancel;
    const char* error = "";
  };
  const Case cases[] = {
      {R"({"task_id":"t-1","reason":"用户取消","grace_seconds":10})", TaskCancel{"t-1", "用户取消", 10}},
      {R"({"task_id":"t-1","priority":3})", TaskCancel{"t-1", std::nullopt, std::nullopt}},
      {R"(["t-1",null,null])", TaskCancel{"t-1", std::nullopt, std::nullopt}},
      {R"(["t-1"])", std::nullopt, "invalid length 1, expected struct TaskCancel with 3 elements"},
      {R"(["t-1",null,null,null])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"({"reason":"x"})", std::nullopt, "missing field `task_id`"},
      {R"({"task_id":"t","grace_seconds":-5})", std::nullopt, "invalid value: integer `-5`, expected u64"},
      {"null", std::nullopt, "invalid type: null, expected struct TaskCancel"},
  };
  for (const auto& c : cases) {
    auto cancel = TaskCancel::from_json(parse_test_json(c.json));
    if (c.cancel) {
      ASSERT_TRUE(cancel.has_value()) << c.json << ": " << cancel.error().message();
      EXPECT_EQ(*cancel, *c.cancel) << c.json;
    } else {
      ASSERT_FALSE(cancel.has_value()) << c.json;
      EXPECT_EQ(cancel.error().message(), c.error) << c.json;
    }
  }
}

constexpr const char* kSmallestAssign =
    R"({"task_id":"t-1","attempt":1,"shard":{"index":0,"count":1},"task_kind":"image.generate",)"
    R"("workflow":{"format":"comfyui_api","body":{}},)"
    R"("budget":{"reliability":"standard","price_usd_per_gpu_hour":0.5,"max_gpu_seconds":120},)"
    R"("idempotency_key":"k-1"})";

TEST(InboundFromValue, DecodesTheThreeProtocolTypes) {
  auto ack = Inbound::from_value(
      parse_test_json(std::string(R"({"v":"0.1","type":"hub.ack","id":"m","ts":"t","payload":)") + kAck + "}"));
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  ASSERT_TRUE(std::holds_alternative<HubAck>(ack->message));
  EXPECT_EQ(std::get<HubAck>(ack->message).node_status, "online");

  auto assign = Inbound::from_value(parse_test_json(
      std::string(R"({"v":"0.1","type":"task.assign","id":"m","ts":"t","payload":)") + kSmallestAssign + "}"));
  ASSERT_TRUE(assign.has_value()) << assign.error().message();
  ASSERT_TRUE(std::holds_alternative<TaskAssign>(assign->message));
  EXPECT_EQ(std::get<TaskAssign>(assign->message).idempotency_key, "k-1");

  // The envelope's v, id and ts only have to be there; null passes.
  auto cancel = Inbound::from_value(
      parse_test_json(R"({"v":null,"type":"task.cancel","id":null,"ts":null,"payload":{"task_id":"t-9"}})"));
  ASSERT_TRUE(cancel.has_value()) << cancel.error().message();
  EXPECT_EQ(cancel->message, (Inbound::Message{TaskCancel{"t-9", std::nullopt, std::nullopt}}));
}

TEST(InboundFromValue, KeepsOtherTypesWhole) {
  const char* frames[] = {
      R"({"type":"HUB.ACK"})",
      R"({"type":"node.hello","payload":[1,2]})",
      R"({"type":""})",
      R"({"type":"task.assign ","payload":null})",
  };
  for (const char* text : frames) {
    auto frame = parse_test_json(text);
    auto inbound = Inbound::from_value(frame);
    ASSERT_TRUE(inbound.has_value()) << text;
    EXPECT_EQ(inbound->message, (Inbound::Message{Inbound::Other{frame["type"].get<std::string>(), frame}})) << text;
  }
}

TEST(InboundFromValue, ProtocolErrors) {
  struct Case {
    const char* frame;
    const char* text;
  };
  const Case cases[] = {
      {"[]", "入站帧缺少 type"},
      {"7", "入站帧缺少 type"},
      {R"("hub.ack")", "入站帧缺少 type"},
      {R"({"type":7})", "入站帧缺少 type"},
      {R"({"type":null})", "入站帧缺少 type"},
      {R"({"Type":"hub.ack"})", "入站帧缺少 type"},
      {R"({"type":"hub.ack"})", "入站消息 hub.ack 缺少 v"},
      {R"({"type":"hub.ack","v":"0.1"})", "入站消息 hub.ack 缺少 id"},
      {R"({"type":"task.cancel","v":1,"id":1})", "入站消息 task.cancel 缺少 ts"},
      {R"({"type":"task.assign","v":1,"id":1,"ts":1})", "入站消息 task.assign 缺少 payload"},
      {R"({"type":"task.cancel","v":1,"id":1,"ts":1,"payload":null})",
       "task.cancel payload 解析失败: invalid type: null, expected struct TaskCancel"},
      {R"({"type":"task.cancel","v":1,"id":1,"ts":1,"payload":{}})",
       "task.cancel payload 解析失败: missing field `task_id`"},
      {R"({"type":"hub.ack","v":1,"id":1,"ts":1,"payload":{"heartbeat_interval_s":2.5}})",
       "hub.ack payload 解析失败: invalid type: floating point `2.5`, expected u64"},
      {R"({"type":"task.assign","v":1,"id":1,"ts":1,"payload":{"task_id":"t"}})",
       "task.assign payload 解析失败: missing field `attempt`"},
  };
  for (const auto& c : cases) {
    auto inbound = Inbound::from_value(parse_test_json(c.frame));
    ASSERT_FALSE(inbound.has_value()) << c.frame;
    EXPECT_EQ(inbound.error(), TransportError::protocol(c.text)) << c.frame;
  }
}

}  // namespace
}  // namespace ostrel
