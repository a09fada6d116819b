/*
 * Checks the assignment and outcome conversions through their JSON forms. Assignments are decoded
 * from text, converted, and compared with tasks built by hand. Outcomes are converted, serialized
 * and compared as whole strings, so a key that should be absent fails a case just as a wrong value
 * does.
 */
#include "runner/convert.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace ostrel {
namespace {

// Throws on bad test data, so callers can use the result unchecked; GoogleTest reports the
// exception as a failure of the running test, with the parser's or decoder's text in it.
TaskAssign decode_assign(std::string_view text) {
  auto value = parse_json(text);
  if (!value) throw std::runtime_error("test JSON does not parse: " + value.error().text);
  auto assign = TaskAssign::from_json(*value);
  if (!assign) throw std::runtime_error("test assignment refused: " + assign.error().message());
  return *assign;
}

// Left without its closing brace so that smallest_with can append members. Attempt 2, index 3 and
// count 8 all differ, so a conversion that mixes them up shows in the comparison.
constexpr const char* kSmallestHead =
    R"({"task_id":"t-1","attempt":2,"shard":{"index":3,"count":8},"task_kind":"image.generate",)"
    R"("workflow":{"format":"comfyui_api","body":{"1":{}}},)"
    R"("budget":{"reliability":"standard","price_usd_per_gpu_hour":0.5,"max_gpu_seconds":120},)"
    R"("idempotency_key":"k-1")";

// The smallest assignment, with extra members appended.
TaskAssign smallest_with(std::string_view members = "") {
  std::string text = kSmallestHead;
  // The comma goes in only when something follows it: with no members the text closes straight
  // after "k-1", as a trailing comma would not be valid JSON.
  if (!members.empty()) text += std::string(",") + std::string(members);
  return decode_assign(text + "}");
}

// Written out by hand instead of calling build_shard_input, so the tests have an independent
// answer. Inputs, requirements and upload target stay at ShardTask's defaults.
ShardTask expected_smallest() {
  ShardTask task;
  task.task_id = "t-1";
  task.attempt = 2;
  task.shard_index = 3;
  task.task_kind = "image.generate";
  task.workflow = WorkflowPayload{"comfyui_api", Json{{"1", Json::object()}}, std::nullopt, std::nullopt};
  task.max_gpu_seconds = 120.0;
  return task;
}

TEST(BuildShardInput, SmallestAssignment) {
  auto task = build_shard_input(smallest_with());
  EXPECT_EQ(task, expected_smallest());
  // The expected task relies on defaults for these three fields, so they are also checked
  // directly: a changed default would otherwise alter both sides of the comparison above.
  EXPECT_TRUE(task.inputs.empty());
  EXPECT_EQ(task.requires_, ShardRequirements{});
  EXPECT_FALSE(task.artifact_upload.has_value());
}

// Fills in the optional parts and shows which ones reach the task. The region, content pool,
// deadline and the hub's progress and result entries have no counterpart in the expected task.
TEST(BuildShardInput, EveryOptionalPresent) {
  auto assign = smallest_with(
      R"("region":"cn","content_pool":"p","deadline_s":60,)"
      R"("inputs":[{"name":"a.png","url":"https://h/a","sha256":"ab","bytes":4},["b.png","https://h/b","cd",null]],)"
      R"("requires":{"min_vram_mb":8000,"models":[{"name":"m","sha256":"ef","bytes":5}],"custom_nodes":["n"],)"
      R"("facility":"comfyui"},)"
      R"("hub":{"progress":"p","result":"r","artifact_upload":{"method":"put","url":"https://u/{sha256}",)"
      R"("expires_at":"2026-01-01T00:00:00.000Z"}})");
  // Set after decoding because the fixed head already holds the whole workflow object; appended
  // members can only add to the top level.
  assign.workflow.template_id = "tp";
  assign.workflow.template_version = "v1";

  auto expected = expected_smallest();
  expected.workflow.template_id = "tp";
  expected.workflow.template_version = "v1";
  // The first input was sent as an object and the second as an array read by position; both decode
  // to the same record, and the null byte count becomes an absent one.
  expected.inputs = {{"a.png", "https://h/a", "ab", 4}, {"b.png", "https://h/b", "cd", std::nullopt}};
  expected.requires_ = ShardRequirements{8000, {{"m", "ef", 5, std::nullopt}}, {"n"}, "comfyui"};
  expected.artifact_upload = UploadTarget{"put", "https://u/{sha256}"};  // the expiry does not come along
  EXPECT_EQ(build_shard_input(assign), expected);
}

// An omitted member, an explicit null and an empty list must be indistinguishable to the executor,
// at the top level and inside "requires" and "hub".
TEST(BuildShardInput, AbsentEmptyAndNullGiveTheSameTask) {
  const char* variants[] = {
      R"("requires":{})",
      R"("requires":null)",
      R"("requires":{"min_vram_mb":null,"models":null,"custom_nodes":null,"facility":null})",
      R"("requires":{"models":[],"custom_nodes":[]})",
      R"("inputs":null)",
      R"("inputs":[])",
      R"("hub":{"progress":"p"})",
      R"("hub":{"artifact_upload":null})",
  };
  // The members are printed on a mismatch, since the variants share this one assertion.
  for (const char* members : variants)
    EXPECT_EQ(build_shard_input(smallest_with(members)), expected_smallest()) << members;
}

Reproducibility repro() { return Reproducibility{42, {"h1"}, "wd"}; }

// The third field is left absent on purpose: the expected metrics hold only the cold start and the
// two timestamps, with no null in its place.
OutcomeMetrics times() {
  return OutcomeMetrics{"2026-01-01T00:00:00.000Z", "2026-01-01T00:00:10.000Z", std::nullopt, 1.5};
}

Artifact image() { return Artifact{"a.png", "ab", "https://u/ab", "image/png", 8, 8, 100}; }

// Covers succeeded, failed, preempted and cancelled outcomes. Empty metrics still appear as {},
// and an empty reproducibility still writes "seed":null while its hashes are left out.
TEST(TaskResultFromOutcome, EachStatusWithAndWithoutItsParts) {
  struct Case {
    const char* name;
    ShardOutcome outcome;
    const char* json;
  };
  // The expected texts list their keys alphabetically, the order in which the JSON object is
  // written, so a new key has to go in its sorted place.
  const Case cases[] = {
      {"succeeded with a file", ShardOutcome{times(), repro(), {image()}, std::nullopt, 9.5, ShardStatus::Succeeded},
       R"({"artifacts":[{"bytes":100,"height":8,"mime":"image/png","name":"a.png","sha256":"ab","url":"https://u/ab",)"
       R"("width":8}],"attempt":2,"gpu_seconds":9.5,)"
       R"("metrics":{"cold_start_s":1.5,"finished_at":"2026-01-01T00:00:10.000Z",)"
       R"("started_at":"2026-01-01T00:00:00.000Z"},"reproducibility":{"model_hashes":["h1"],"seed":42,)"
       R"("workflow_sha256":"wd"},"shard_index":3,"status":"succeeded","task_id":"t-1"})"},
      {"succeeded without files or reproducibility",
       ShardOutcome{OutcomeMetrics{}, Reproducibility{}, {}, std::nullopt, 0.0, ShardStatus::Succeeded},
       R"({"attempt":2,"gpu_seconds":0.0,"metrics":{},"reproducibility":{"seed":null},"shard_index":3,)"
       R"("status":"succeeded","task_id":"t-1"})"},
      {"failed upload keeps its files and error",
       ShardOutcome{OutcomeMetrics{},
                    Reproducibility{},
                    {Artifact{"b.txt", "cd", std::nullopt, "text/plain", std::nullopt, std::nullopt, 3}},
                    std::move(TaskError::from_kind(TaskErrorKind::ArtifactUploadFailed)).with_detail("HTTP 403: no"),
                    2.0,
                    ShardStatus::Failed},
       R"({"artifacts":[{"bytes":3,"mime":"text/plain","name":"b.txt","sha256":"cd"}],"attempt":2,)"
       R"("error":{"code":"artifact_upload_failed","detail":"HTTP 403: no","message":"产物上传失败","retryable":true},)"
       R"("gpu_seconds":2.0,"metrics":{},"reproducibility":{"seed":null},)"
       R"("shard_index":3,"status":"failed","task_id":"t-1"})"},
      {"failed without files",
       ShardOutcome{OutcomeMetrics{}, repro(), {}, TaskError::from_kind(TaskErrorKind::Oom), 1.25, ShardStatus::Failed},
       R"({"attempt":2,"error":{"code":"oom",)"
       R"("message":"显存不足，采样阶段被中止","retryable":true},"gpu_seconds":1.25,)"
       R"("metrics":{},"reproducibility":{"model_hashes":["h1"],"seed":42,"workflow_sha256":"wd"},"shard_index":3,)"
       R"("status":"failed","task_id":"t-1"})"},
      {"preempted",
       ShardOutcome{OutcomeMetrics{},
                    Reproducibility{},
                    {},
                    TaskError::from_kind(TaskErrorKind::PreemptedByHost),
                    3.0,
                    ShardStatus::Preempted},
       R"({"attempt":2,"error":{"code":"preempted_by_host","message":"宿主抢占，分片中止","retryable":true},)"
       R"("gpu_seconds":3.0,"metrics":{},"reproducibility":{"seed":null},"shard_index":3,"status":"preempted",)"
       R"("task_id":"t-1"})"},
      {"cancelled", ShardOutcome{OutcomeMetrics{}, Reproducibility{}, {}, std::nullopt, 0.5, ShardStatus::Cancelled},
       R"({"attempt":2,"gpu_seconds":0.5,"metrics":{},"reproducibility":{"seed":null},"shard_index":3,)"
       R"("status":"cancelled","task_id":"t-1"})"},
  };
  for (const auto& c : cases) {
    // The same id, attempt and index go into every case, so the expected texts differ only by what
    // the outcome contributes.
    auto result = task_result_from_outcome("t-1", 2, 3, c.outcome);
    EXPECT_EQ(to_compact(result.serialize()), c.json) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
