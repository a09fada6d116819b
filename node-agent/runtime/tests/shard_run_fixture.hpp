#pragma once
// A shard's whole run against the fake local servers and a file server for inputs and
// uploads, shared by the tests of the run's steps.

#include "runtime/shard_executor.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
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
#include "runtime/tests/progress_log.hpp"
#include "runtime/work_dir.hpp"
#include "state/bench_history.hpp"
#include "tests/fixtures/async_runtime.hpp"
#include "tests/fixtures/fake_comfy.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/fixtures/loopback_client.hpp"
#include "tests/fixtures/png_image.hpp"

namespace ostrel::testing {

using namespace std::chrono_literals;

inline InputPayload make_input(std::string name, std::string url, std::string sha256 = "") {
  InputPayload input;
  input.name = std::move(name);
  input.url = std::move(url);
  input.sha256 = std::move(sha256);
  return input;
}

inline std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Whether the text is the prefix, a decimal number with exactly that many fraction digits, and
// the suffix: for messages that quote a measurement.
inline bool is_number_between(std::string_view text, std::string_view prefix, std::string_view suffix,
                              std::size_t decimals) {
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
inline std::string status_of(const ShardOutcome& outcome) { return std::string(shard_status_text(outcome.status)); }

// The outcome's error for a failure message.
inline std::string error_text(const ShardOutcome& outcome) {
  if (!outcome.error) return "no error";
  return outcome.error->message + " / " + outcome.error->detail.value_or("no detail");
}

// One progress update as the tests compare it, without the time.
struct Update {
  ShardPhase phase;
  float progress;
  std::string message;
};

inline void expect_updates(const std::vector<ProgressUpdate>& got, const std::vector<Update>& want,
                           const std::string& label) {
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
    config_.state = StateFolder(state_.path());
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
    ShardExecutor executor(config_, http_, pool_, limits_);
    return runtime_.run(executor.run_shard(task, progress_.sink(), flags));
  }
  ShardOutcome run_task(const ShardTask& task) { return run_task(task, CancelFlags()); }

  // Blocks until this many ComfyUI shards wait for the turn; false when the limit ran out. The
  // turn has nothing to wait on, so it is looked at every millisecond: a shard queues within a
  // few of them, and the limit only keeps a broken test from hanging.
  static bool wait_until_queued(const ShardExecutor& executor, std::size_t waiting) {
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (executor.comfy_turn().waiting() != waiting) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // ComfyUI shards at once: the first keeps ComfyUI (its history is held back until the test
  // releases it), the others are started once the first has queued its prompt, each once the
  // one before waits for its turn, so they queue in order. Returns once the last waits. Shard
  // i reports to queue_logs_[i]. The tasks and flags must outlive every shard.
  std::optional<std::vector<std::future<ShardOutcome>>> start_queue_behind_first(ShardExecutor& executor,
                                                                                 const std::vector<ShardTask>& tasks,
                                                                                 std::vector<CancelFlags>& flags) {
    comfy_.hold_history();
    while (queue_logs_.size() < tasks.size()) queue_logs_.emplace_back();  // a log holds a mutex: never moved
    std::vector<std::future<ShardOutcome>> shards;
    const std::size_t prompts_before = comfy_.prompts().size();
    // On a failure every shard is let run to its end, so none outlives the test's records.
    auto give_up = [&] {
      comfy_.release_history();
      for (auto& shard : shards) shard.wait();
      return std::nullopt;
    };
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      shards.push_back(boost::asio::co_spawn(
          runtime_.executor(), executor.run_shard(tasks[i], queue_logs_[i].sink(), flags[i]), boost::asio::use_future));
      auto first_submitted = [prompts_before](const testing::FakeComfy& comfy) {
        return comfy.prompts().size() == prompts_before + 1;
      };
      bool placed = i == 0 ? comfy_.wait_until(first_submitted) : wait_until_queued(executor, i);
      if (!placed) return give_up();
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
  std::deque<testing::ProgressLog> queue_logs_;  // the shards of start_queue_behind_first
  testing::AsyncRuntime runtime_;  // last: stopped before what its coroutines use goes away
};

}  // namespace ostrel::testing
