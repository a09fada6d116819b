#include "protocol/outbound.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "idle/state.hpp"
#include "protocol/transport_error.hpp"

namespace ostrel {
namespace {

NodeHeartbeat heartbeat() {
  NodeHeartbeat hb;
  hb.node_id = "dev_0123abcd";
  hb.seq = 1;
  hb.state = "idle";
  hb.seconds_since_user_input = 42;
  hb.metrics.cpu_pct = 12.0;
  return hb;
}

TEST(Envelope, WritesItsKeysInByteOrder) {
  Envelope<NodeHeartbeat> envelope("node.heartbeat", heartbeat());
  auto text = to_compact(envelope.serialize());
  auto at = [&](const char* key) { return text.find(std::string("\"") + key + "\":"); };
  EXPECT_LT(at("id"), at("payload"));
  EXPECT_LT(at("payload"), at("ts"));
  EXPECT_LT(at("ts"), at("type"));
  EXPECT_LT(at("type"), at("v"));
  EXPECT_EQ(envelope.v, "0.1");
  EXPECT_EQ(envelope.id.size(), 26u);
  EXPECT_EQ(envelope.ts.size(), 24u);
}

TEST(Envelope, HelloFixesItsTypeAndOthersCopyTheirs) {
  EXPECT_EQ(Envelope<NodeHello>(NodeHello{}).type, "node.hello");
  EXPECT_EQ(Envelope<TaskResult>("anything.goes", TaskResult{}).type, "anything.goes");
}

TEST(Heartbeat, WritesEventsAndLeavesOutAnAbsentTask) {
  auto hb = heartbeat();
  hb.events = std::vector<Json>{};
  EXPECT_EQ(to_compact(hb.serialize()),
            R"({"events":[],"metrics":{"cpu_pct":12.0},"node_id":"dev_0123abcd",)"
            R"("seconds_since_user_input":42,"seq":1,"state":"idle"})");

  IdleEvent event{"t-1", "检测到用户输入", SystemTime{} + std::chrono::seconds(1767225600),
                  IdleEventKind::YieldRequested};
  auto with_task = heartbeat();
  with_task.events = std::vector<Json>{event.to_json()};
  with_task.current_task_id = "t-1";
  EXPECT_EQ(to_compact(with_task.serialize()),
            R"({"current_task_id":"t-1","events":[{"at":"2026-01-01T00:00:00.000Z","detail":"检测到用户输入",)"
            R"("kind":"yield_requested","task_id":"t-1"}],"metrics":{"cpu_pct":12.0},"node_id":"dev_0123abcd",)"
            R"("seconds_since_user_input":42,"seq":1,"state":"idle"})");
  // No task drops the key again.
  with_task.current_task_id = std::nullopt;
  EXPECT_FALSE(with_task.serialize().contains("current_task_id"));
}

TEST(Policy, DefaultHasExactlyFourKeys) {
  EXPECT_EQ(to_compact(default_policy().serialize()),
            R"({"allow_container":false,"allowed_task_kinds":["image.generate","image.upscale","llm.infer"],)"
            R"("idle_minutes":5,"max_temp_c":80})");
}

TEST(Policy, WritesTheActiveWindowFirst) {
  Policy policy;
  policy.active_window = ActiveWindow{"22:00", "08:00"};
  policy.floor_price_usd_per_gpu_hour = 0.25;
  EXPECT_EQ(to_compact(policy.serialize()),
            R"({"active_window":{"from":"22:00","to":"08:00"},"floor_price_usd_per_gpu_hour":0.25})");
}

// Policy, its active window and ModelRef are read inbound by the same tables that write them.
TEST(Policy, ReadsBackWhatItWrites) {
  Policy full = default_policy();
  full.floor_price_usd_per_gpu_hour = 0.25;
  full.active_window = ActiveWindow{"22:00", "08:00"};
  const Policy cases[] = {Policy{}, default_policy(), full};
  for (const auto& policy : cases) {
    auto read = Policy::from_json(policy.serialize());
    ASSERT_TRUE(read.has_value()) << to_compact(policy.serialize()) << ": " << read.error().message();
    EXPECT_EQ(*read, policy) << to_compact(policy.serialize());
  }
  const ModelRef model{"sd15.safetensors", "ab", 7, "checkpoint"};
  EXPECT_EQ(ModelRef::from_json(model.serialize()), model);
}

TEST(Progress, WidensItsFractionBeforeWriting) {
  struct Case {
    float progress;
    const char* text;
  };
  const Case cases[] = {{0.3f, "0.30000001192092896"}, {0.5f, "0.5"}, {1.0f, "1.0"}, {0.0f, "0.0"}};
  for (const auto& c : cases) {
    TaskProgress progress{"t", 1, 0, "executing", c.progress, std::nullopt, 2.5, 2.5, std::nullopt};
    EXPECT_EQ(to_compact(progress.serialize()),
              std::string(R"({"attempt":1,"charged_seconds_hint":2.5,"gpu_seconds_elapsed":2.5,)") +
                  R"("phase":"executing","progress":)" + c.text + R"(,"shard_index":0,"task_id":"t"})")
        << c.text;
  }
}

TEST(Result, WritesNotFiniteFloatsAsNullAndChineseAsUtf8) {
  TaskResult result;
  result.task_id = "t-9";
  result.attempt = 2;
  result.shard_index = 3;
  result.status = "failed";
  result.gpu_seconds = std::numeric_limits<double>::quiet_NaN();
  result.error = Json{{"code", "E_GPU"}, {"message", "显卡错误"}, {"retryable", true}};
  EXPECT_EQ(to_compact(result.serialize()),
            R"({"attempt":2,"error":{"code":"E_GPU","message":"显卡错误","retryable":true},)"
            R"("gpu_seconds":null,"shard_index":3,"status":"failed","task_id":"t-9"})");
}

TEST(Hello, WritesNestedRecordsSortedAndListsEvenWhenEmpty) {
  NodeHello hello;
  hello.node_id = "dev_0123abcd";
  hello.host = Host{"linux", std::nullopt, "x86_64", "UTC", false, std::nullopt};
  hello.hardware.cpu = Cpu{"GenuineIntel", "Core", 4, 8, std::nullopt, 4200, std::vector<std::string>{"avx2"}};
  hello.hardware.memory.total_mb = 16384;
  hello.hardware.network = Network{};
  hello.hardware.network->rtt_ms = std::map<std::string, double>{{"hub", 12.5}, {"cdn", std::nan("")}};
  hello.runtimes.facilities.push_back(
      Facility{"comfyui", true, "http://127.0.0.1:8188", std::nullopt,
               std::vector<ModelRef>{{"sd15.safetensors", "ab", 7, std::nullopt}}, std::nullopt, std::nullopt});
  hello.runtimes.container_runtime = "none";
  hello.benchmark = Benchmark{1.234, 50.5, std::nullopt, std::nullopt, "2026-01-01T00:00:00.000Z", "startup"};
  hello.policy = default_policy();
  EXPECT_EQ(to_compact(hello.serialize()),
            R"({"agent_version":"0.0.1","benchmark":{"fp16_tflops":1.234,"measured_at":"2026-01-01T00:00:00.000Z",)"
            R"("source":"startup","vram_bandwidth_gbps":50.5},"hardware":{"cpu":{"features":["avx2"],)"
            R"("logical_cores":8,"max_mhz":4200,"model":"Core","physical_cores":4,"vendor":"GenuineIntel"},)"
            R"("disks":[],"gpus":[],"memory":{"total_mb":16384},"network":{"rtt_ms":{"cdn":null,"hub":12.5}}},)"
            R"("host":{"arch":"x86_64","is_laptop":false,"os":"linux","timezone":"UTC"},"node_id":"dev_0123abcd",)"
            R"("policy":{"allow_container":false,"allowed_task_kinds":["image.generate","image.upscale","llm.infer"],)"
            R"("idle_minutes":5,"max_temp_c":80},"runtimes":{"container_runtime":"none","facilities":[{)"
            R"("endpoint":"http://127.0.0.1:8188","kind":"comfyui","models":[{"bytes":7,"name":"sd15.safetensors",)"
            R"("sha256":"ab"}],"reachable":true}]}})");
}

TEST(Outbound, ConvertsEnvelopesAndCopiesRawValues) {
  Envelope<NodeHeartbeat> envelope("node.heartbeat", heartbeat());
  auto expected = envelope.serialize();
  EXPECT_EQ(Outbound::heartbeat(envelope).to_value(), expected);
  Json raw = {{"anything", Json::array({1, 2})}};
  EXPECT_EQ(Outbound::raw(raw).to_value(), raw);
}

TEST(TransportError, DisplaysEachVariant) {
  struct Case {
    TransportError error;
    const char* text;
  };
  const Case cases[] = {
      {TransportError::connect("ws://h: refused"), "连接失败: ws://h: refused"},
      {TransportError::protocol("连接已断开"), "协议错误: 连接已断开"},
      {TransportError::rejected(""), "握手被拒: "},
      {TransportError::timeout("hub.ack", 10000), "等待 hub.ack 超时（10000ms）"},
      {TransportError::runtime("x"), "执行错误: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace ostrel
