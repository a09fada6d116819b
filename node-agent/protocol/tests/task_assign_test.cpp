#include "protocol/task_assign.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "tests/fixtures/json_text.hpp"

namespace ostrel {
namespace {

using testing::parse_test_json;

Json smallest() {
  return parse_test_json(R"({"task_id":"t-1","attempt":1,"shard":{"index":0,"count":1},"task_kind":"image.generate",)"
               R"("workflow":{"format":"comfyui_api","body":{}},)"
               R"("budget":{"reliability":"standard","price_usd_per_gpu_hour":0.5,"max_gpu_seconds":120},)"
               R"("idempotency_key":"k-1"})");
}

// The smallest assignment with one member replaced (or added), given as a JSON pointer.
Json smallest_with(const char* pointer, std::string_view value) {
  Json payload = smallest();
  payload[Json::json_pointer(pointer)] = parse_test_json(value);
  return payload;
}

Json smallest_without(const char* key) {
  Json payload = smallest();
  payload.erase(key);
  return payload;
}

TEST(TaskAssignDecode, SmallestPayload) {
  auto assign = TaskAssign::from_json(smallest());
  ASSERT_TRUE(assign.has_value()) << assign.error().message();
  EXPECT_EQ(assign->task_id, "t-1");
  EXPECT_EQ(assign->attempt, 1u);
  EXPECT_EQ(assign->shard, (ShardRef{0, 1}));
  EXPECT_EQ(assign->workflow, (WorkflowPayload{"comfyui_api", Json::object(), std::nullopt, std::nullopt}));
  EXPECT_EQ(assign->budget, (BudgetPayload{"standard", 0.5, std::nullopt, 120.0}));
  EXPECT_EQ(assign->idempotency_key, "k-1");
  EXPECT_FALSE(assign->region || assign->content_pool || assign->inputs || assign->requires_ || assign->deadline_s ||
               assign->hub);
}

TEST(TaskAssignDecode, EveryFieldPresent) {
  auto assign = TaskAssign::from_json(parse_test_json(R"({
    "task_id": "t-2", "attempt": 3, "shard": [3, 8], "task_kind": "llm.infer",
    "region": "cn-east", "content_pool": "general", "priority": 9,
    "workflow": {"format": "llm_chat", "body": {"messages": []}, "template_id": "tp", "template_version": "v2"},
    "inputs": [{"name": "a.png", "url": "https://h/a", "sha256": "ab", "bytes": 10},
               ["b.png", "https://h/b", "cd", null]],
    "requires": {"min_vram_mb": 8000, "models": [{"name": "m", "sha256": "ef", "bytes": 5, "kind": "ckpt"}],
                 "custom_nodes": ["n1"], "facility": "comfyui"},
    "budget": ["premium", 1, 30, 60.5],
    "deadline_s": 600, "idempotency_key": "k-2",
    "hub": {"progress": "p", "result": "r",
            "artifact_upload": {"method": "PUT", "url": "https://u/{sha256}", "expires_at": "2026-01-01T00:00:00.000Z"}}
  })"));
  ASSERT_TRUE(assign.has_value()) << assign.error().message();
  EXPECT_EQ(assign->shard, (ShardRef{3, 8}));
  EXPECT_EQ(assign->region, "cn-east");
  EXPECT_EQ(assign->content_pool, "general");
  EXPECT_EQ(assign->workflow.template_id, "tp");
  EXPECT_EQ(assign->workflow.template_version, "v2");
  EXPECT_EQ(assign->inputs, (std::vector<InputPayload>{{"a.png", "https://h/a", "ab", 10},
                                                        {"b.png", "https://h/b", "cd", std::nullopt}}));
  ASSERT_TRUE(assign->requires_.has_value());
  EXPECT_EQ(assign->requires_->min_vram_mb, 8000u);
  EXPECT_EQ(assign->requires_->models, (std::vector<ModelRef>{{"m", "ef", 5, "ckpt"}}));
  EXPECT_EQ(assign->requires_->custom_nodes, std::vector<std::string>{"n1"});
  EXPECT_EQ(assign->requires_->facility, "comfyui");
  EXPECT_EQ(assign->budget, (BudgetPayload{"premium", 1.0, 30.0, 60.5}));
  EXPECT_EQ(assign->deadline_s, 600u);
  ASSERT_TRUE(assign->hub.has_value());
  EXPECT_EQ(assign->hub->progress, "p");
  EXPECT_EQ(assign->hub->artifact_upload,
            (ArtifactUpload{"PUT", "https://u/{sha256}", "2026-01-01T00:00:00.000Z"}));
}

TEST(TaskAssignDecode, AcceptedVariants) {
  struct Case {
    const char* name;
    Json payload;
  };
  const Case cases[] = {
      {"null body", smallest_with("/workflow/body", "null")},
      {"hub with only progress", smallest_with("/hub", R"({"progress":"p"})")},
      {"requires with nulls", smallest_with("/requires", R"({"min_vram_mb":null,"models":null})")},
      {"null inputs", smallest_with("/inputs", "null")},
      {"unknown keys at every level", smallest_with("/shard", R"({"index":0,"count":1,"X":[{}]})")},
      {"as thirteen elements",
       parse_test_json(R"(["t",0,[0,1],"k",null,null,["f",1,null,null],null,null,["r",0,null,1],null,"key",null])")},
  };
  for (const auto& c : cases) {
    auto assign = TaskAssign::from_json(c.payload);
    EXPECT_TRUE(assign.has_value()) << c.name << ": " << assign.error().message();
  }
  EXPECT_EQ(TaskAssign::from_json(smallest_with("/workflow/body", "null"))->workflow.body, Json(nullptr));
}

TEST(TaskAssignDecode, RefusalTexts) {
  struct Case {
    const char* name;
    Json payload;
    const char* error;
  };
  const Case cases[] = {
      {"empty object", parse_test_json("{}"), "missing field `task_id`"},
      {"no budget", smallest_without("budget"), "missing field `budget`"},
      {"no workflow, no budget",
       [] {
         auto p = smallest_without("budget");
         p.erase("workflow");
         return p;
       }(),
       "missing field `workflow`"},
      {"attempt beyond u32", smallest_with("/attempt", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"attempt as float", smallest_with("/attempt", "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {"whole float attempt", smallest_with("/attempt", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {"shard of one element", smallest_with("/shard", "[3]"),
       "invalid length 1, expected struct ShardRef with 2 elements"},
      {"workflow without body", smallest_with("/workflow", R"({"format":"comfyui_api"})"), "missing field `body`"},
      {"null workflow", smallest_with("/workflow", "null"), "invalid type: null, expected struct WorkflowPayload"},
      {"input without sha256", smallest_with("/inputs", R"([{"name":"a","url":"u"}])"), "missing field `sha256`"},
      {"input of negative size", smallest_with("/inputs", R"([{"name":"a","url":"u","sha256":"s","bytes":-1}])"),
       "invalid value: integer `-1`, expected u64"},
      {"inputs not a list", smallest_with("/inputs", R"({"name":"a"})"), "invalid type: map, expected a sequence"},
      {"model without bytes", smallest_with("/requires", R"({"models":[{"name":"m","sha256":"s"}]})"),
       "missing field `bytes`"},
      {"model array too short", smallest_with("/requires", R"({"models":[["m","s",1]]})"),
       "invalid length 3, expected struct ModelRef with 4 elements"},
      {"upload without url", smallest_with("/hub", R"({"artifact_upload":{"method":"PUT"}})"), "missing field `url`"},
      {"input array too long", smallest_with("/inputs", R"([["a","u","s",1,2]])"),
       "invalid length 5, expected fewer elements in array"},
      {"requires array too short", smallest_with("/requires", "[]"),
       "invalid length 0, expected struct RequiresPayload with 4 elements"},
      {"budget array too short", smallest_with("/budget", R"(["r"])"),
       "invalid length 1, expected struct BudgetPayload with 4 elements"},
      {"budget price as text", smallest_with("/budget/price_usd_per_gpu_hour", R"("0.5")"),
       R"(invalid type: string "0.5", expected f64)"},
      {"hub as text", smallest_with("/hub", R"("h")"), R"(invalid type: string "h", expected struct HubEndpoints)"},
      {"hub array too short", smallest_with("/hub", "[null]"),
       "invalid length 1, expected struct HubEndpoints with 3 elements"},
      {"upload array too short", smallest_with("/hub/artifact_upload", R"(["PUT","u"])"),
       "invalid length 2, expected struct ArtifactUpload with 3 elements"},
      {"workflow array too short", smallest_with("/workflow", R"(["f",{}])"),
       "invalid length 2, expected struct WorkflowPayload with 4 elements"},
      {"input as text", smallest_with("/inputs", R"(["a"])"),
       R"(invalid type: string "a", expected struct InputPayload)"},
      {"payload as number", parse_test_json("1"), "invalid type: integer `1`, expected struct TaskAssign"},
      {"twelve elements",
       parse_test_json(R"(["t",0,[0,1],"k",null,null,["f",1,null,null],null,null,["r",0,null,1],null,"key"])"),
       "invalid length 12, expected struct TaskAssign with 13 elements"},
  };
  for (const auto& c : cases) {
    auto assign = TaskAssign::from_json(c.payload);
    ASSERT_FALSE(assign.has_value()) << c.name;
    EXPECT_EQ(assign.error().message(), c.error) << c.name;
  }
}

TEST(TaskAssignDecode, RepeatedKeyKeepsTheLastValue) {
  auto assign = TaskAssign::from_json(parse_test_json(
      R"({"task_id":"first","attempt":1,"shard":[0,1],"task_kind":"k","workflow":["f",{},null,null],)"
      R"("budget":["r",0,null,1],"idempotency_key":"k","task_id":"second"})"));
  ASSERT_TRUE(assign.has_value()) << assign.error().message();
  EXPECT_EQ(assign->task_id, "second");
}

}  // namespace
}  // namespace ostrel
