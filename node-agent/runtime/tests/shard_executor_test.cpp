#include "runtime/shard_executor.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "bench/history.hpp"
#include "bench/state_home.hpp"
#include "runtime/comfy_turn.hpp"
#include "runtime/tests/loopback.hpp"
#include "runtime/work_dir.hpp"
#include "tests/fixtures/async_runtime.hpp"
#include "tests/fixtures/fake_comfy.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/fixtures/png_image.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeComfyImage;
using testing::FakeComfyRun;
using testing::ReceivedUpload;

InputPayload make_input(std::string name, std::string url, std::string sha256 = "") {
  InputPayload input;
  input.name = std::move(name);
  input.url = std::move(url);
  input.sha256 = std::move(sha256);
  return input;
}

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Whether the text is the prefix, a decimal number with exactly that many fraction digits, and
// the suffix: for messages that quote a measurement.
bool is_number_between(std::string_view text, std::string_view prefix, std::string_view suffix, std::size_t decimals) {
  if (!text.starts_with(prefix) || !text.ends_with(suffix) || text.size() < prefix.size() + suffix.size()) return false;
  std::string_view number = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  auto point = number.find('.');
  auto digits = [](std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  return point != std::string_view::npos && digits(number.substr(0, point)) && digits(number.substr(point + 1)) &&
         number.size() - point - 1 == decimals;
}

// "succeeded", "failed", ...: readable in a failure message.
std::string status_of(const ShardOutcome& outcome) { return std::string(shard_status_text(outcome.status)); }

// The outcome's error for a failure message.
std::string error_text(const ShardOutcome& outcome) {
  if (!outcome.error) return "no error";
  return outcome.error->message + " / " + outcome.error->detail.value_or("no detail");
}

// One progress update as the tests compare it, without the time.
struct Update {
  ShardPhase phase;
  float progress;
  std::string message;
};

void expect_updates(const std::vector<ProgressUpdate>& got, const std::vector<Update>& want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].phase, want[i].phase) << label << " #" << i;
    EXPECT_NEAR(got[i].progress, want[i].progress, 1e-6) << label << " #" << i;
    EXPECT_EQ(got[i].message, want[i].message) << label << " #" << i;
    if (i > 0) {
      EXPECT_GE(got[i].elapsed_s, got[i - 1].elapsed_s) << label << " #" << i;
    }
  }
}

class ShardRun : public ::testing::Test, protected testing::LoopbackTest {
 protected:
  ShardRun() {
    config_.comfy_url = comfy_.url();
    config_.llm_url = llm_.base_url();
    config_.work_dir = work_.path();
    config_.poll_interval = 10ms;
    config_.min_free_disk_gb = 0.0;
    comfy_.set_run(FakeComfyRun{.outputs = {{"9", {FakeComfyImage{.filename = "out.png", .bytes = image_}}}}});
  }

  static ShardTask llm_task() {
    ShardTask task;
    task.task_id = "t1";
    task.task_kind = "llm.chat";
    task.workflow.format = "openai_chat";
    task.workflow.body = Json{{"model", "llama3"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
    task.max_gpu_seconds = 600.0;
    return task;
  }

  static ShardTask comfy_task(int width = 512, int height = 512) {
    ShardTask task;
    task.task_id = "c1";
    task.task_kind = "image.generate";
    task.workflow.format = "comfyui_api";
    task.workflow.template_id = "sd15-basic";
    task.workflow.body = Json{
        {"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 42}, {"steps", 2}}}}},
        {"4", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "sd15.safetensors"}}}}},
        {"5", {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", width}, {"height", height}}}}},
        {"9", {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", "ostrel"}}}}},
    };
    ModelRef model;
    model.name = "sd15.safetensors";
    model.sha256 = "ab12";
    task.requires_.models = {model};
    task.max_gpu_seconds = 600.0;
    return task;
  }

  InputPayload input(const std::string& name, const std::string& content) {
    return make_input(name, files_.add_file(name, content), sha256_hex(content));
  }

  ShardOutcome run_task(const ShardTask& task, const CancelCheck& flags) {
    ShardExecutor executor(config_, http_, limits_);
    return runtime_.run(executor.run_shard(task, progress_.sink(), flags));
  }
  ShardOutcome run_task(const ShardTask& task) { return run_task(task, CancelFlags()); }

  // Two ComfyUI shards at once: the first keeps ComfyUI (its history is held back until the
  // test releases it), the second is started once the first has queued its prompt. Returns
  // once the second waits for its turn. The tasks and flags must outlive both shards.
  struct TwoShards {
    std::future<ShardOutcome> first;
    std::future<ShardOutcome> second;
  };
  std::optional<TwoShards> start_second_behind_first(ShardExecutor& executor, const ShardTask& first,
                                                      CancelFlags& first_flags, const ShardTask& second,
                                                      CancelFlags& second_flags) {
    comfy_.hold_history();
    TwoShards shards;
    shards.first = boost::asio::co_spawn(runtime_.executor(),
                                         executor.run_shard(first, first_log_.sink(), first_flags),
                                         boost::asio::use_future);
    // On a failure both shards are let run to their end, so none outlives the test's records.
    if (!comfy_.wait_until([](const testing::FakeComfy& comfy) { return comfy.prompts().size() == 1; })) {
      comfy_.release_history();
      shards.first.wait();
      return std::nullopt;
    }
    shards.second = boost::asio::co_spawn(runtime_.executor(),
                                          executor.run_shard(second, second_log_.sink(), second_flags),
                                          boost::asio::use_future);
    auto waiting = [] { return ComfyTurn::process_wide().waiting() == 1; };
    for (int i = 0; i < 2000 && !waiting(); ++i) std::this_thread::sleep_for(5ms);  // bounded look, not a race
    if (!waiting()) {
      comfy_.release_history();
      shards.first.wait();
      shards.second.wait();
      return std::nullopt;
    }
    return shards;
  }

  std::size_t requests_everywhere() const {
    return comfy_.requests().size() + llm_.requests().size() + files_.requests().size();
  }

  const std::string image_ = testing::png_image(8, 6);
  testing::FakeComfy comfy_;
  testing::FakeLlm llm_;
  testing::FileServer files_;
  ExecutorConfig config_;
  ShardLimits limits_;
  testing::ProgressLog progress_;
  testing::ProgressLog first_log_, second_log_;  // the two shards of start_second_behind_first
  testing::AsyncRuntime runtime_;  // last: stopped before what its coroutines use goes away
};

TEST_F(ShardRun, ChecksFailBeforeAnyRequest) {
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
    auto saved = config_;
    ShardTask task = comfy_task();
    task.inputs = {input("a.png", "A")};
    c.setup(config_, task);
    auto before = requests_everywhere();
    auto updates_before = progress_.updates().size();
    auto outcome = run_task(task);
    config_ = saved;
    EXPECT_EQ(status_of(outcome), "failed") << c.name;
    ASSERT_TRUE(outcome.error.has_value()) << c.name;
    EXPECT_EQ(outcome.error->kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error->message, c.message) << c.name;
    EXPECT_EQ(outcome.error->detail, c.detail) << c.name;
    EXPECT_TRUE(outcome.artifacts.empty()) << c.name;
    EXPECT_EQ(outcome.metrics.cold_start_s, std::nullopt) << c.name;
    EXPECT_EQ(outcome.reproducibility.seed, 42) << c.name;
    EXPECT_EQ(outcome.reproducibility.model_hashes, std::vector<std::string>{"ab12"}) << c.name;
    EXPECT_EQ(requests_everywhere(), before) << c.name << ": no request";
    // Each shard has a clock of its own, so the updates are compared one run at a time.
    auto updates = progress_.updates();
    expect_updates({updates.begin() + static_cast<std::ptrdiff_t>(updates_before), updates.end()},
                   {{ShardPhase::Validating, 0.0f, "校验本机能力与设施可用性"}}, std::string(c.name) + ": only the start");
  }

  config_.vram_mb = 0;  // unknown: every requirement passes
  ShardTask unknown = llm_task();
  unknown.requires_.min_vram_mb = 24000;
  EXPECT_EQ(status_of(run_task(unknown)), "succeeded");
}

TEST_F(ShardRun, ReachabilityOfEachRoad) {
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
    config_.comfy_url = comfy.url() + "/";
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
    EXPECT_EQ(outcome.error->detail, c.detail(config_)) << c.name;
  }
}

TEST_F(ShardRun, TooLittleFreeDiskFails) {
  config_.min_free_disk_gb = 1e12;
  auto outcome = run_task(llm_task());
  EXPECT_EQ(status_of(outcome), "failed");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->kind, TaskErrorKind::DiskFull);
  EXPECT_TRUE(is_number_between(outcome.error->message, "工作目录剩余空间 ", "GB，低于 1000000000000.00GB", 2))
      << outcome.error->message;
  EXPECT_EQ(outcome.error->detail, std::nullopt);
  EXPECT_TRUE(llm_.chat_requests().empty());
}

TEST_F(ShardRun, InputsAreFetchedInOrderWithTheirFractions) {
  ShardTask task = llm_task();
  task.inputs = {input("a.png", "AAA"), input("b.png", "BB"), input("c.bin", std::string(3000, 'c'))};
  auto outcome = run_task(task);
  ASSERT_EQ(status_of(outcome), "succeeded") << error_text(outcome);
  expect_updates(progress_.updates(),
                 {{ShardPhase::Validating, 0.0f, "校验本机能力与设施可用性"},
                  {ShardPhase::Downloading, 0.05f, "拉取 3 个输入文件"},
                  {ShardPhase::Downloading, 0.05f + 0.05f / 3, "已拉取 a.png"},
                  {ShardPhase::Downloading, 0.05f + 0.05f * 2 / 3, "已拉取 b.png"},
                  {ShardPhase::Downloading, 0.1f, "已拉取 c.bin"},
                  {ShardPhase::Executing, 0.2f, "本地 LLM 推理中"},
                  {ShardPhase::Uploading, 0.9f, "产物就绪"},
                  {ShardPhase::Done, 1.0f, "分片完成"}},
                 "three inputs");
  EXPECT_EQ(read_file_text(work_ / "a.png"), "AAA");
  EXPECT_EQ(read_file_text(work_ / "b.png"), "BB");
  EXPECT_EQ(read_file_text(work_ / "c.bin"), std::string(3000, 'c'));
  std::vector<std::string> fetched;
  for (const auto& request : files_.requests()) fetched.push_back(request.target);
  EXPECT_EQ(fetched, (std::vector<std::string>{"/files/a.png", "/files/b.png", "/files/c.bin"}));
}

TEST_F(ShardRun, TheSuccessOutcomeOfTheLlmRoad) {
  auto outcome = run_task(llm_task());
  ASSERT_EQ(status_of(outcome), "succeeded");
  EXPECT_EQ(outcome.error, std::nullopt);
  ASSERT_EQ(outcome.artifacts.size(), 1u);
  EXPECT_EQ(outcome.artifacts[0].name, "t1_shard0.txt");
  EXPECT_TRUE(outcome.metrics.started_at.has_value());
  EXPECT_TRUE(outcome.metrics.finished_at.has_value());
  ASSERT_TRUE(outcome.metrics.cold_start_s.has_value());
  EXPECT_GE(*outcome.metrics.cold_start_s, 0.0);
  EXPECT_GE(outcome.gpu_seconds, 0.0);
  EXPECT_EQ(outcome.metrics.peak_vram_mb, std::nullopt);
  EXPECT_EQ(outcome.reproducibility.workflow_sha256, workflow_sha256(llm_task().workflow.body));
  EXPECT_EQ(outcome.reproducibility.seed, std::nullopt);
  for (const auto& update : progress_.updates()) {
    EXPECT_NE(update.phase, ShardPhase::Downloading) << "no inputs, no download progress";
  }
}

TEST_F(ShardRun, InputFailuresFailTheShard) {
  testing::RefusedPort refusing;
  limits_.input_download_ms = 300;
  const std::string content = "image bytes";
  struct Case {
    const char* name;
    InputPayload input;
    TaskErrorKind kind;
    std::string message;
    std::string detail;  // the whole detail, or its start when prefix is set
    bool prefix = false;
  };
  const std::string body_404(1000, 'x');
  const Case cases[] = {
      {"upper-case digest",
       make_input("u.png", files_.add_file("u.png", content), upper(sha256_hex(content))),
       TaskErrorKind::Internal, "输入文件校验和不匹配",
       "u.png: 期望 " + upper(sha256_hex(content)) + " 实际 " + sha256_hex(content)},
      {"other content",
       make_input("o.png", files_.add_file("o.png", "other"), sha256_hex(content)),
       TaskErrorKind::Internal, "输入文件校验和不匹配",
       "o.png: 期望 " + sha256_hex(content) + " 实际 " + sha256_hex("other")},
      {"404 with a long body", make_input("m.png", files_.add_missing("m.png", body_404)),
       TaskErrorKind::Internal, "内部错误", "HTTP 404: " + std::string(400, 'x')},
      {"body stalls", make_input("s.png", files_.add_stalled("s.png", std::string(4096, 's'))),
       TaskErrorKind::Internal, "内部错误", "协议错误: ", true},
      {"no answer", make_input("q.png", files_.add_silent("q.png")), TaskErrorKind::Timeout, "执行超时",
       "请求超时: ", true},
      {"refused", make_input("r.png", refusing.url() + "/r.png"), TaskErrorKind::FacilityUnreachable,
       "本地设施不可达", "连接失败: ", true},
      {"drive prefix", make_input("C:x", files_.add_file("C:x", content)), TaskErrorKind::Internal, "内部错误",
       "输入文件名不安全: \"C:x\""},
  };
  for (const auto& c : cases) {
    ShardTask task = llm_task();
    task.inputs = {c.input};
    auto downloads_before = files_.requests().size();
    auto outcome = run_task(task);
    EXPECT_EQ(status_of(outcome), "failed") << c.name;
    ASSERT_TRUE(outcome.error.has_value()) << c.name;
    EXPECT_EQ(outcome.error->kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error->message, c.message) << c.name;
    const std::string detail = outcome.error->detail.value_or("<none>");
    if (c.prefix) {
      EXPECT_TRUE(detail.starts_with(c.detail)) << c.name << ": " << detail;
    } else {
      EXPECT_EQ(detail, c.detail) << c.name;
    }
    EXPECT_TRUE(outcome.artifacts.empty()) << c.name;
    if (std::string(c.name) == "drive prefix") {
      EXPECT_EQ(files_.requests().size(), downloads_before) << "a refused name is never fetched";
    }
  }
  EXPECT_TRUE(llm_.chat_requests().empty()) << "no road after a failed input";
  for (const char* name : {"u.png", "o.png", "m.png", "C:x"}) {
    EXPECT_FALSE(std::filesystem::exists(work_ / name)) << name;
  }
}

TEST_F(ShardRun, TraversalNamesNeverLeaveTheWorkFolder) {
  testing::TempDir outer;
  config_.work_dir = outer / "work";
  ASSERT_TRUE(ensure_dir(config_.work_dir));
  ShardTask task = llm_task();
  InputPayload parent = input("x", "PARENT");
  parent.name = "../x.png";
  InputPayload redirected = input("b", "BACKSLASH");
  redirected.name = "a\\b.png";
  redirected.url = files_.add_redirect("moved", redirected.url);  // followed to the file
  task.inputs = {parent, redirected};
  auto outcome = run_task(task);
  ASSERT_EQ(status_of(outcome), "succeeded") << error_text(outcome);
  EXPECT_EQ(read_file_text(config_.work_dir / "x.png"), "PARENT");
  EXPECT_EQ(read_file_text(config_.work_dir / "b.png"), "BACKSLASH");
  std::vector<std::string> outside;
  for (const auto& entry : std::filesystem::directory_iterator(outer.path())) {
    outside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(outside, std::vector<std::string>{"work"});
}

TEST_F(ShardRun, AFailedInputWriteFailsTheShard) {
  ASSERT_TRUE(write_file_bytes(work_ / "not-a-folder", "x"));
  config_.work_dir = work_ / "not-a-folder";
  ShardTask task = llm_task();
  task.inputs = {input("a.png", "A")};
  auto outcome = run_task(task);
  EXPECT_EQ(status_of(outcome), "failed");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->kind, TaskErrorKind::Internal);
  EXPECT_EQ(outcome.error->detail, "输入文件写入失败: " + (config_.work_dir / "a.png").string() + ": Not a directory");
  EXPECT_TRUE(llm_.chat_requests().empty());
}

TEST_F(ShardRun, StopFlagsAreReadWhereTheyAreRead) {
  using Raise = void (*)(const CancelFlags&);
  const Raise cancel = [](const CancelFlags& flags) { flags.cancel(); };
  const Raise preempt = [](const CancelFlags& flags) { flags.preempt(); };
  struct Case {
    const char* name;
    bool comfy;
    bool failing_immediate_upload;  // with a target whose first answer is 500
    const char* raised_at;          // the progress message at which the flag goes up
    Raise raise;
    const char* status;
    std::optional<std::string> detail;  // of the outcome's error; "" for the standard error
    std::ptrdiff_t downloads;
  };
  const Case cases[] = {
      {"cancel before the first input", false, false, "拉取 2 个输入文件", cancel, "cancelled", std::nullopt, 0},
      {"preempt before the second input", false, false, "已拉取 a.png", preempt, "preempted", "", 1},
      {"cancel during the LLM request", false, false, "本地 LLM 推理中", cancel, "succeeded", std::nullopt, 2},
      {"preempt before the final upload", false, true, "产物就绪", preempt, "preempted", "", 2},
      {"cancel before the final upload", false, true, "产物就绪", cancel, "cancelled", std::nullopt, 2},
      {"cancel during the ComfyUI input uploads", true, false, "已拉取 b.png", cancel, "cancelled", std::nullopt, 2},
      {"preempt at the ComfyUI wait", true, false, "提交到本地 ComfyUI", preempt, "preempted",
       "宿主抢占或 Hub 取消，分片已中止", 2},
  };
  files_.add_sink("/up");
  auto downloads = [&] {
    return std::ranges::count_if(files_.requests(), [](const auto& request) { return request.method == "GET"; });
  };
  for (const auto& c : cases) {
    CancelFlags flags;
    progress_.when(c.raised_at, [&] { c.raise(flags); });
    ShardTask task = c.comfy ? comfy_task() : llm_task();
    task.inputs = {input("a.png", "A"), input("b.png", "B")};
    if (c.failing_immediate_upload) {
      task.artifact_upload = UploadTarget{"POST", files_.url("/up")};
      files_.script_sink_statuses({500});
    }
    auto downloads_before = downloads();
    auto uploads_before = files_.uploads().size();
    auto outcome = run_task(task, flags);

    EXPECT_EQ(status_of(outcome), c.status) << c.name << ": " << error_text(outcome);
    if (!c.detail) {
      EXPECT_EQ(outcome.error, std::nullopt) << c.name;
    } else if (c.detail->empty()) {
      EXPECT_EQ(outcome.error, TaskError::from_kind(TaskErrorKind::PreemptedByHost)) << c.name;
    } else {
      ASSERT_TRUE(outcome.error.has_value()) << c.name;
      EXPECT_EQ(outcome.error->kind, TaskErrorKind::PreemptedByHost) << c.name;
      EXPECT_EQ(outcome.error->detail, c.detail) << c.name;
    }
    if (outcome.status != ShardStatus::Succeeded) {
      EXPECT_TRUE(outcome.artifacts.empty()) << c.name;
    }
    EXPECT_EQ(downloads() - downloads_before, c.downloads) << c.name;
    if (c.failing_immediate_upload) {
      EXPECT_EQ(files_.uploads().size(), uploads_before + 1) << c.name << ": the final PUT is never sent";
    }
  }
}

TEST_F(ShardRun, BudgetNoticeOnlyWhenTheRoadTookLonger) {
  EXPECT_EQ(budget_notice(600, 700.04), "已超预算 600s，本分片按 700.0s 结算");
  EXPECT_EQ(budget_notice(0.5, 1.26), "已超预算 0.5s，本分片按 1.3s 结算");

  struct Case {
    const char* name;
    std::optional<double> budget;
    bool notice;
  };
  const Case cases[] = {{"no budget", std::nullopt, false}, {"ample budget", 3600.0, false}, {"zero budget", 0.0, true}};
  llm_.answer_chat(testing::ChatAnswer{.delay = 100ms});  // the road takes at least 0.1 s
  for (const auto& c : cases) {
    testing::ProgressLog log;
    ShardTask task = llm_task();
    task.max_gpu_seconds = c.budget;
    ShardExecutor executor(config_, http_, limits_);
    auto outcome = runtime_.run(executor.run_shard(task, log.sink(), CancelFlags()));
    ASSERT_EQ(status_of(outcome), "succeeded") << c.name;
    auto updates = log.updates();
    auto notice = std::ranges::find_if(updates, [](const auto& u) { return u.message.starts_with("已超预算 "); });
    EXPECT_EQ(notice != updates.end(), c.notice) << c.name;
    if (notice == updates.end()) continue;
    EXPECT_TRUE(is_number_between(notice->message, "已超预算 0s，本分片按 ", "s 结算", 1)) << notice->message;
    EXPECT_EQ(notice->phase, ShardPhase::Uploading) << c.name;
    EXPECT_FLOAT_EQ(notice->progress, 0.95f) << c.name;
    EXPECT_EQ(updates.back().message, "分片完成") << c.name;
    EXPECT_GE(outcome.gpu_seconds, 0.1) << c.name << ": the charge is not capped";
  }
}

TEST_F(ShardRun, UploadsImmediateThenFinal) {
  testing::RefusedPort refusing;
  files_.add_sink("/up");
  const std::string answer = "你好";
  const std::string refusal(300, 'r');
  struct Case {
    const char* name;
    std::string method;
    std::vector<unsigned> statuses;
    std::vector<std::pair<std::string, std::string>> sent;  // method and content type of each upload
    const char* status;
    bool keeps_url;
    std::optional<std::string> message;
    std::string detail;
    bool refused_target = false;
  };
  const Case cases[] = {
      {"immediate upload stored", "POST", {201}, {{"POST", "application/octet-stream"}}, "succeeded", true,
       std::nullopt, ""},
      {"immediate refused, final PUT stored", "post", {500, 200},
       {{"POST", "application/octet-stream"}, {"PUT", "text/plain"}}, "succeeded", false, std::nullopt, ""},
      {"PATCH: only the final PUT", "patch", {200}, {{"PUT", "text/plain"}}, "succeeded", false, std::nullopt, ""},
      {"final PUT refused", "PUT", {500, 403}, {{"PUT", "application/octet-stream"}, {"PUT", "text/plain"}},
       "failed", false, "产物上传被拒绝", "HTTP 403: " + std::string(200, 'r')},
      {"final PUT cannot connect", "PATCH", {}, {}, "failed", false, "产物上传失败", "连接失败: ", true},
  };
  for (const auto& c : cases) {
    files_.script_sink_statuses(c.statuses, refusal);
    auto before = files_.uploads().size();
    ShardTask task = llm_task();
    std::string base = c.refused_target ? refusing.url() : files_.url("");
    task.artifact_upload = UploadTarget{c.method, base + "/up?d={sha256}"};
    auto outcome = run_task(task);

    EXPECT_EQ(status_of(outcome), c.status) << c.name << ": " << error_text(outcome);
    ASSERT_EQ(outcome.artifacts.size(), 1u) << c.name << ": failures of the final pass keep the list";
    const Artifact& artifact = outcome.artifacts[0];
    EXPECT_EQ(artifact.url.has_value(), c.keeps_url) << c.name;
    auto uploads = files_.uploads();
    ASSERT_EQ(uploads.size() - before, c.sent.size()) << c.name;
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      const ReceivedUpload& upload = uploads[before + i];
      EXPECT_EQ(upload.method, c.sent[i].first) << c.name << " #" << i;
      EXPECT_EQ(upload.content_type, c.sent[i].second) << c.name << " #" << i;
      EXPECT_EQ(upload.target, "/up?d=" + sha256_hex(answer)) << c.name << " #" << i;
      EXPECT_EQ(upload.body, answer) << c.name << " #" << i;
    }
    if (c.message) {
      ASSERT_TRUE(outcome.error.has_value()) << c.name;
      EXPECT_EQ(outcome.error->kind, TaskErrorKind::ArtifactUploadFailed) << c.name;
      EXPECT_EQ(outcome.error->message, *c.message) << c.name;
      EXPECT_TRUE(outcome.error->detail.value_or("").starts_with(c.detail)) << c.name << ": " << error_text(outcome);
      EXPECT_TRUE(outcome.metrics.cold_start_s.has_value()) << c.name;
    }
  }
  auto messages = progress_.messages();
  EXPECT_EQ(std::ranges::count(messages, std::string("已上传 t1_shard0.txt")), 2) << "one per stored final PUT";

  auto without_target = files_.uploads().size();
  auto outcome = run_task(llm_task());
  EXPECT_EQ(status_of(outcome), "succeeded");
  EXPECT_EQ(outcome.artifacts.at(0).url, std::nullopt);
  EXPECT_EQ(files_.uploads().size(), without_target) << "no target, no upload";
}

TEST_F(ShardRun, TheFinalPassSendsOnlyTheFileThatWasMade) {
  files_.add_sink("/up");
  const auto answer_file = work_ / "t1_shard0.txt";
  struct Case {
    const char* name;
    std::function<void()> meddle;  // what happens to the file once the road made it
    std::string message;
    std::string detail;
  };
  const Case cases[] = {
      {"file gone", [&] { std::filesystem::remove(answer_file); }, "本地产物文件读不到",
       answer_file.string() + ": No such file or directory"},
      {"file replaced by another shard", [&] { (void)write_file_bytes(answer_file, "other shard"); },
       "本地产物文件已被改动",
       answer_file.string() + ": 期望 " + sha256_hex("你好") + " 实际 " + sha256_hex("other shard")},
  };
  for (const auto& c : cases) {
    progress_.when("产物就绪", c.meddle);
    ShardTask task = llm_task();
    task.artifact_upload = UploadTarget{"PATCH", files_.url("/up")};
    auto before = files_.uploads().size();
    auto outcome = run_task(task);
    EXPECT_EQ(status_of(outcome), "failed") << c.name;
    ASSERT_TRUE(outcome.error.has_value()) << c.name;
    EXPECT_EQ(outcome.error->kind, TaskErrorKind::ArtifactUploadFailed) << c.name;
    EXPECT_EQ(outcome.error->message, c.message) << c.name;
    EXPECT_EQ(outcome.error->detail, c.detail) << c.name;
    EXPECT_EQ(files_.uploads().size(), before) << c.name << ": nothing sent";
  }
}

TEST_F(ShardRun, ComfyRoadEndToEnd) {
  const std::string source = testing::png_image(4, 4, 1);
  comfy_.put_input("a.png", testing::png_image(4, 4, 2));  // an older file of the same name
  files_.script_sink_statuses({500, 200});
  ShardTask task = comfy_task();
  task.inputs = {input("a.png", source)};
  task.artifact_upload = UploadTarget{"PUT", files_.url("/img/{sha256}.png")};
  files_.add_sink("/img/" + sha256_hex(image_) + ".png");
  auto outcome = run_task(task);

  ASSERT_EQ(status_of(outcome), "succeeded") << error_text(outcome);
  EXPECT_EQ(comfy_.input("a.png"), source) << "the verified bytes replaced the old file";
  ASSERT_EQ(outcome.artifacts.size(), 1u);
  const Artifact& image = outcome.artifacts[0];
  EXPECT_EQ(image.name, "out.png");
  EXPECT_EQ(image.sha256, sha256_hex(image_));
  EXPECT_EQ(image.width, 8u);
  EXPECT_EQ(image.height, 6u);
  EXPECT_EQ(image.url, std::nullopt);
  auto uploads = files_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].method, "PUT");
  EXPECT_EQ(uploads[1].content_type, "image/png") << "the final PUT sends the file's own type";
  EXPECT_EQ(uploads[1].body, image_);
  EXPECT_EQ(outcome.reproducibility.seed, 42);
  EXPECT_EQ(outcome.reproducibility.model_hashes, std::vector<std::string>{"ab12"});

  auto messages = progress_.messages();
  auto at = [&](const std::string& text) { return std::ranges::find(messages, text) - messages.begin(); };
  EXPECT_LT(at("已拉取 a.png"), at("提交到本地 ComfyUI"));
  EXPECT_LT(at("提交到本地 ComfyUI"), at("已上传 out.png"));
  EXPECT_EQ(messages.back(), "分片完成");
}

TEST_F(ShardRun, AFailedComfyInputUploadFailsTheShard) {
  comfy_.override_reply("POST", "/upload/image", {500, "upload failed", "text/plain"});
  ShardTask task = comfy_task();
  task.inputs = {input("a.png", "A")};
  auto outcome = run_task(task);
  EXPECT_EQ(status_of(outcome), "failed");
  EXPECT_EQ(outcome.error, TaskError::from_http_status(500, "upload failed"));
  auto updates = progress_.updates();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().message, "输入上传失败：内部错误");
  EXPECT_EQ(updates.back().phase, ShardPhase::Preparing);
  EXPECT_FLOAT_EQ(updates.back().progress, 0.12f);
  EXPECT_TRUE(comfy_.prompts().empty()) << "the road never started";
}

TEST_F(ShardRun, BenchSampleOnlyForATimed512ImageShard) {
  // Enough empty history polls that the road takes well over the history's 0.05 s floor.
  comfy_.set_run(FakeComfyRun{.outputs = {{"9", {FakeComfyImage{.filename = "out.png", .bytes = image_}}}},
                              .pending_polls = 8});
  struct Case {
    const char* name;
    const char* kind;
    int width;
    int height;
    bool record;
    std::size_t samples_after;
  };
  const Case cases[] = {
      {"512 × 512 image", "image.generate", 512, 512, true, 1},
      {"512 × 768 image", "image.generate", 512, 768, true, 1},
      {"another kind", "image.upscale", 512, 512, true, 1},
      {"samples off", "image.generate", 512, 512, false, 1},
      {"a second 512 × 512 image", "image.generate", 512, 512, true, 2},
  };
  for (const auto& c : cases) {
    config_.record_samples = c.record;
    ShardTask task = comfy_task(c.width, c.height);
    task.task_kind = c.kind;
    auto outcome = run_task(task);
    ASSERT_EQ(status_of(outcome), "succeeded") << c.name << ": " << error_text(outcome);
    auto history = History::load(bench_history_path());
    ASSERT_EQ(history.sd15_512_samples.size(), c.samples_after) << c.name;
    const Sample& last = history.sd15_512_samples.back();
    EXPECT_EQ(last.template_id, "sd15-basic") << c.name;
    EXPECT_GE(last.seconds, 0.05) << c.name;
  }
}

TEST_F(ShardRun, TwoComfyShardsRunOneAfterTheOther) {
  ShardExecutor executor(config_, http_, limits_);
  ShardTask first = comfy_task();
  ShardTask second = comfy_task();
  second.task_id = "c2";
  CancelFlags first_flags, second_flags;
  auto shards = start_second_behind_first(executor, first, first_flags, second, second_flags);
  ASSERT_TRUE(shards) << "the second shard never waited for its turn";
  auto& [first_done, second_done] = *shards;
  auto interrupts = [&] { return std::ranges::count(comfy_.request_lines(), std::string("POST /interrupt")); };
  EXPECT_EQ(interrupts(), 1) << "the second shard leaves the first one's prompt alone";

  comfy_.release_history();
  EXPECT_EQ(status_of(first_done.get()), "succeeded");
  EXPECT_EQ(status_of(second_done.get()), "succeeded");
  auto lines = comfy_.request_lines();
  auto first_view = std::ranges::find(lines, std::string("GET /view"));
  auto second_interrupt = std::ranges::find(std::ranges::find(lines, std::string("POST /interrupt")) + 1, lines.end(),
                                            std::string("POST /interrupt"));
  ASSERT_NE(second_interrupt, lines.end());
  EXPECT_LT(first_view, second_interrupt) << "the second road began after the first one's download";
  EXPECT_EQ(comfy_.prompts().size(), 2u);
}

TEST_F(ShardRun, AShardWaitingForComfyNoticesItsOwnFlags) {
  ShardExecutor executor(config_, http_, limits_);
  ShardTask first = comfy_task();
  ShardTask second = comfy_task();
  second.task_id = "c2";
  second.inputs = {input("a.png", "A")};
  CancelFlags first_flags, second_flags;
  auto shards = start_second_behind_first(executor, first, first_flags, second, second_flags);
  ASSERT_TRUE(shards) << "the second shard never waited for its turn";
  auto& [first_done, second_done] = *shards;

  second_flags.preempt();
  auto stopped = second_done.get();
  EXPECT_EQ(status_of(stopped), "preempted");
  EXPECT_EQ(stopped.error, TaskError::from_kind(TaskErrorKind::PreemptedByHost));
  EXPECT_FALSE(comfy_.input("a.png").has_value()) << "nothing of the second shard reached ComfyUI";
  EXPECT_EQ(first_done.wait_for(0s), std::future_status::timeout) << "the first shard still runs";

  comfy_.release_history();
  EXPECT_EQ(status_of(first_done.get()), "succeeded");
}

}  // namespace
}  // namespace ostrel
