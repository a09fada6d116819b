/*
 * Runs whole shards with one precondition broken at a time and checks the kind, message and detail
 * of the error that comes back. The conditions are video memory, workflow format, a reachable
 * ComfyUI or LLM server, and free disk space. The cases edit the fixture's config_ before run_task
 * and reset it between rounds, so one case's fault does not carry over to the next. Requests seen
 * by the fake servers and the recorded progress updates show how far a shard got before it ended.
 */
#include "runtime/tests/shard_run_fixture.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using namespace ostrel::testing;

// The run as a whole, its outcome and requests looked at for this step.
using ShardChecks = ShardRun;

TEST_F(ShardChecks, ChecksFailBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(ExecutorConfig&, ShardTask&)> setup;
    TaskErrorKind kind;
    std::string message;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"VRAM below the requirement",
       [](ExecutorConfig& config, ShardTask& task) {
         config.vram_mb = 8192;
         task.requires_.min_vram_mb = 24000;
       },
       TaskErrorKind::Oom, "任务要求显存 ≥24000MB，本机可用 8192MB", std::nullopt},
      {"format in capitals", [](ExecutorConfig&, ShardTask& task) { task.workflow.format = "COMFYUI_API"; },
       TaskErrorKind::Internal, "内部错误", "不支持的 workflow.format: COMFYUI_API"},
  };
  for (const auto& c : cases) {
    // setup edits config_ itself, so the copy goes back right after the run; otherwise the 8192 MB
    // of the first case would still apply to the second.
    auto saved = config_;
    ShardTask task = comfy_task();
    // An input gives the shard something to download, so a check that came too late would show up
    // in the request count.
    task.inputs = {input("a.png", "A")};
    c.setup(config_, task);
    auto before = requests_everywhere();
    // progress_ keeps the updates of earlier rounds too, so this count marks where the current
    // round's slice begins.
    auto updates_before = progress_.updates().size();
    auto outcome = run_task(task);
    config_ = saved;
    EXPECT_EQ(status_of(outcome), "failed") << c.name;
    ASSERT_TRUE(outcome.error.has_value()) << c.name;
    EXPECT_EQ(outcome.error->kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error->message, c.message) << c.name;
    EXPECT_EQ(outcome.error->detail, c.detail) << c.name;
    EXPECT_TRUE(outcome.artifacts.empty()) << c.name;
    // The shard ended before its road began, so there is no cold start to report, while the seed
    // and the model hashes are filled in all the same.
    EXPECT_EQ(outcome.metrics.cold_start_s, std::nullopt) << c.name;
    EXPECT_EQ(outcome.reproducibility.seed, 42) << c.name;
    EXPECT_EQ(outcome.reproducibility.model_hashes, std::vector<std::string>{"ab12"}) << c.name;
    EXPECT_EQ(requests_everywhere(), before) << c.name << ": no request";
    // Each shard has a clock of its own, so the updates are compared one run at a time.
    auto updates = progress_.updates();
    expect_updates({updates.begin() + static_cast<std::ptrdiff_t>(updates_before), updates.end()},
                   {{ShardPhase::Validating, 0.0f, "校验本机能力与设施可用性"}},
                   std::string(c.name) + ": only the start");
  }

  config_.vram_mb = 0;  // unknown: every requirement passes
  ShardTask unknown = llm_task();
  // The same 24000 MB failed against 8192 MB above; against 0 it passes.
  unknown.requires_.min_vram_mb = 24000;
  EXPECT_EQ(status_of(run_task(unknown)), "succeeded");
}

TEST_F(ShardChecks, ReachabilityOfEachRoad) {
  // Declared outside the loop so that the port stays bound for the whole test and no other process
  // can take it and answer.
  testing::RefusedPort refusing;
  using Setup = std::function<void(ExecutorConfig&, testing::FakeComfy&)>;
  using Detail = std::function<std::string(const ExecutorConfig&)>;
  auto comfy_says = [](std::string inner) -> Detail {
    // The URL as configured, trailing "/" and all, then the inner error's standard message.
    return [inner](const ExecutorConfig& config) { return config.comfy_url + ": " + inner; };
  };
  auto llm_url = [](const ExecutorConfig& config) { return config.llm_url; };
  struct Case {
    const char* name;
    bool comfy;
    Setup setup;
    std::optional<std::string> message;  // nothing: reachable, the shard succeeds
    Detail detail;
  };
  // The two servers are judged differently. ComfyUI has to answer /system_stats with JSON, so a
  // 200 with HTML counts as unreachable. For the LLM server a 404 still proves that something is
  // listening, and a 503 does not count.
  const Case cases[] = {
      {"ComfyUI answers JSON", true, [](ExecutorConfig&, testing::FakeComfy&) {}, std::nullopt, nullptr},
      {"ComfyUI answers HTML", true,
       [](ExecutorConfig&, testing::FakeComfy& comfy) {
         comfy.override_reply("GET", "/system_stats", {200, "<html></html>", "text/html"});
       },
       "本地 ComfyUI 不可达", comfy_says("内部错误")},
      {"ComfyUI answers 503", true,
       [](ExecutorConfig&, testing::FakeComfy& comfy) { comfy.override_reply("GET", "/system_stats", {503, "{}"}); },
       "本地 ComfyUI 不可达", comfy_says("本地设施不可达")},
      {"ComfyUI refuses", true,
       [&](ExecutorConfig& config, testing::FakeComfy&) { config.comfy_url = refusing.url(); }, "本地 ComfyUI 不可达",
       comfy_says("本地设施不可达")},
      {"LLM answers 404", false, [&](ExecutorConfig&, testing::FakeComfy&) { llm_.reply_models(404); }, std::nullopt,
       nullptr},
      {"LLM answers 503", false, [&](ExecutorConfig&, testing::FakeComfy&) { llm_.reply_models(503); },
       "本地 LLM 设施不可达", llm_url},
      {"LLM refuses", false,
       [&](ExecutorConfig& config, testing::FakeComfy&) { config.llm_url = refusing.url(); }, "本地 LLM 设施不可达",
       llm_url},
  };
  const ExecutorConfig saved = config_;
  for (const auto& c : cases) {
    testing::FakeComfy comfy;  // fresh, so no override outlives its case
    comfy.set_run(FakeComfyRun{.outputs = {{"9", {FakeComfyImage{.filename = "out.png", .bytes = image_}}}}});
    config_ = saved;
    // Set before setup runs, so that a case can replace the URL. The trailing slash must not break
    // the requests of the reachable case.
    config_.comfy_url = comfy.url() + "/";
    // Unlike comfy, llm_ is shared by all rounds, so the 404 or 503 of an earlier case has to be
    // replaced by a good answer.
    llm_.reply_models(200, testing::FakeLlm::models_body(testing::LlmFlavor::Ollama));
    c.setup(config_, comfy);
    auto outcome = run_task(c.comfy ? comfy_task() : llm_task());
    if (!c.message) {
      EXPECT_EQ(status_of(outcome), "succeeded") << c.name;
      continue;
    }
    EXPECT_EQ(status_of(outcome), "failed") << c.name;
    ASSERT_TRUE(outcome.error.has_value()) << c.name;
    EXPECT_EQ(outcome.error->kind, TaskErrorKind::FacilityUnreachable) << c.name;
    EXPECT_EQ(outcome.error->message, *c.message) << c.name;
    // The detail is worked out after setup has run, so it names the URL the shard really used, the
    // refusing one included.
    EXPECT_EQ(outcome.error->detail, c.detail(config_)) << c.name;
  }
}

TEST_F(ShardChecks, TooLittleFreeDiskFails) {
  // 10^12 GB is more than any disk has free, so the check fails on every machine.
  config_.min_free_disk_gb = 1e12;
  auto outcome = run_task(llm_task());
  EXPECT_EQ(status_of(outcome), "failed");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->kind, TaskErrorKind::DiskFull);
  // The free space differs from machine to machine, so the first number is checked for its form
  // with two decimals, and the limit, which is known, is compared as text.
  EXPECT_TRUE(is_number_between(outcome.error->message, "工作目录剩余空间 ", "GB，低于 1000000000000.00GB", 2))
      << outcome.error->message;
  EXPECT_EQ(outcome.error->detail, std::nullopt);
  EXPECT_TRUE(llm_.chat_requests().empty());
}

}  // namespace
}  // namespace ostrel
