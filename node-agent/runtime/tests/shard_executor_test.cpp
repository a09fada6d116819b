/*
 * Runs whole shards through ShardExecutor against fake ComfyUI, LLM and file servers, then checks
 * the outcome, the requests received and the progress messages. Stops are raised at a known
 * message or request rather than after a guessed delay, which pins the step where a flag is
 * noticed. Tests of the ComfyUI turn share one executor, hold the first shard at its history poll,
 * queue others behind it and then release it. Flags, tasks and logs are declared ahead of the
 * shards that use them and have to outlive them, because the shards run on while the test checks.
 */
#include "runtime/tests/shard_run_fixture.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using namespace ostrel::testing;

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
  // The hash is taken over the workflow body, so a second llm_task() gives the same value. The
  // seed stays unset on this road, where the ComfyUI shards report 42.
  EXPECT_EQ(outcome.reproducibility.workflow_sha256, workflow_sha256(llm_task().workflow.body));
  EXPECT_EQ(outcome.reproducibility.seed, std::nullopt);
  for (const auto& update : progress_.updates()) {
    EXPECT_NE(update.phase, ShardPhase::Downloading) << "no inputs, no download progress";
  }
}

// Each case raises one flag at one progress message and counts the work that still took place,
// which shows where the flags are read: before an input, before the final upload and at the
// ComfyUI wait. The LLM request itself does not look at them, so a cancel raised during it still
// ends in success when no upload is left to do.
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
    bool reaches_comfy = false;  // an input upload or a prompt reaches ComfyUI
  };
  // The download counts follow from the message chosen. In the second row the message for a.png
  // comes after its download, so the flag is seen before b.png is fetched and the count is 1. In
  // the first row the message comes ahead of both files and the count is 0.
  const Case cases[] = {
      {"cancel before the first input", false, false, "拉取 2 个输入文件", cancel, "cancelled", std::nullopt, 0},
      {"preempt before the second input", false, false, "已拉取 a.png", preempt, "preempted", "", 1},
      {"cancel during the LLM request", false, false, "本地 LLM 推理中", cancel, "succeeded", std::nullopt, 2},
      {"preempt before the final upload", false, true, "产物就绪", preempt, "preempted", "", 2},
      {"cancel before the final upload", false, true, "产物就绪", cancel, "cancelled", std::nullopt, 2},
      {"cancel after the last input, seen at the ComfyUI wait", true, false, "已拉取 b.png", cancel, "cancelled",
       std::nullopt, 2, true},
      {"preempt at the ComfyUI wait", true, false, "提交到本地 ComfyUI", preempt, "preempted",
       "宿主抢占或 Hub 取消，分片已中止", 2, true},
  };
  auto comfy_work = [&] {
    return std::ranges::count_if(comfy_.requests(), [](const auto& request) {
      return request.path() == "/upload/image" || request.path() == "/prompt";
    });
  };
  // The servers live through all the rounds and their request lists keep growing, so every count
  // below is compared with its value from just before the run.
  files_.add_sink("/up");
  auto downloads = [&] {
    return std::ranges::count_if(files_.requests(), [](const auto& request) { return request.method == "GET"; });
  };
  for (const auto& c : cases) {
    CancelFlags flags;
    // The log runs the action inside the sink call that brings the message, so the flag is up
    // before that call returns. The hook fires once and refers to this round's flags and case, so
    // each round sets its own, and it has to fire before the round ends.
    progress_.when(c.raised_at, [&] { c.raise(flags); });
    ShardTask task = c.comfy ? comfy_task() : llm_task();
    task.inputs = {input("a.png", "A"), input("b.png", "B")};
    if (c.failing_immediate_upload) {
      task.artifact_upload = UploadTarget{"POST", files_.url("/up")};
      // The 500 answers the immediate upload and leaves the artifact to the final one, which the
      // raised flag must prevent. The single upload counted at the end of the round is this failed
      // first try.
      files_.script_sink_statuses({500});
    }
    auto downloads_before = downloads();
    auto uploads_before = files_.uploads().size();
    auto comfy_work_before = comfy_work();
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
    // A stopped shard gives back no artifacts, even in the cases where the flag went up after its
    // output was ready.
    if (outcome.status != ShardStatus::Succeeded) {
      EXPECT_TRUE(outcome.artifacts.empty()) << c.name;
    }
    EXPECT_EQ(downloads() - downloads_before, c.downloads) << c.name;
    // A shard stopped at the ComfyUI wait has already sent its inputs and its prompt, so the stop
    // there comes after work has reached the server; on the LLM road this count must not move.
    EXPECT_EQ(comfy_work() > comfy_work_before, c.reaches_comfy) << c.name;
    if (c.failing_immediate_upload) {
      EXPECT_EQ(files_.uploads().size(), uploads_before + 1) << c.name << ": the final PUT is never sent";
    }
  }
}

TEST_F(ShardRun, AStopDuringTheComfyInputUploadsIsSeenAtTheComfyWait) {
  using Raise = void (*)(const CancelFlags&);
  struct Case {
    const char* name;
    Raise raise;
    const char* status;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"cancel", [](const CancelFlags& flags) { flags.cancel(); }, "cancelled", std::nullopt},
      {"preempt", [](const CancelFlags& flags) { flags.preempt(); }, "preempted", "宿主抢占或 Hub 取消，分片已中止"},
  };
  for (const auto& c : cases) {
    CancelFlags flags;
    // Raised while the first upload is under way, whose reply is held back a while, so the time
    // before the road is plainly longer than the road.
    comfy_.before_reply("POST", "/upload/image", [&] {
      c.raise(flags);
      std::this_thread::sleep_for(300ms);
    });
    ShardTask task = comfy_task();
    task.inputs = {input("a.png", "A"), input("b.png", "B")};
    auto lines_before = comfy_.request_lines().size();
    // A log of its own for each round, so that the search for the road's first message cannot find
    // the one from the round before.
    testing::ProgressLog log;
    ShardExecutor executor(config_, http_, pool_, limits_);
    auto outcome = runtime_.run(executor.run_shard(task, log.sink(), flags));

    EXPECT_EQ(status_of(outcome), c.status) << c.name << ": " << error_text(outcome);
    if (c.detail) {
      ASSERT_TRUE(outcome.error.has_value()) << c.name;
      EXPECT_EQ(outcome.error->kind, TaskErrorKind::PreemptedByHost) << c.name;
      EXPECT_EQ(outcome.error->detail, c.detail) << c.name;
    } else {
      EXPECT_EQ(outcome.error, std::nullopt) << c.name;
    }
    auto all = comfy_.request_lines();
    std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(lines_before), all.end());
    std::erase(lines, std::string("POST /free"));  // not what the case is about
    // The flag is up from the first upload on, yet the second upload and the prompt still go out,
    // because nothing between them reads it. It is acted on in the wait that follows the prompt,
    // before the first history request.
    EXPECT_EQ(lines, (std::vector<std::string>{"GET /system_stats", "POST /upload/image", "POST /upload/image",
                                               "POST /interrupt", "POST /queue", "POST /prompt"}))
        << c.name << ": every upload and the road's first requests, no history poll";
    auto updates = log.updates();
    auto road = std::ranges::find(updates, std::string("提交到本地 ComfyUI"), &ProgressUpdate::message);
    ASSERT_NE(road, updates.end()) << c.name;
    // The held reply puts at least 0.3 s ahead of the road's first message. A charge counted from
    // the shard's start would contain that time and could not be smaller than elapsed_s.
    EXPECT_LT(outcome.gpu_seconds, road->elapsed_s) << c.name << ": charged on the road's clock";
  }
}

TEST_F(ShardRun, BudgetNoticeOnlyWhenTheRoadTookLonger) {
  // The charge is rounded to one decimal, 700.04 to 700.0 and 1.26 to 1.3, while the budget is
  // printed without padding, as 600 or 0.5.
  EXPECT_EQ(budget_notice(600, 700.04), "已超预算 600s，本分片按 700.0s 结算");
  EXPECT_EQ(budget_notice(0.5, 1.26), "已超预算 0.5s，本分片按 1.3s 结算");

  struct Case {
    const char* name;
    std::optional<double> budget;
    bool notice;
  };
  // A budget of zero is a real limit and not the same as having none: any road that takes time
  // exceeds it.
  const Case cases[] = {
      {"no budget", std::nullopt, false}, {"ample budget", 3600.0, false}, {"zero budget", 0.0, true}};
  llm_.answer_chat(testing::ChatAnswer{.delay = 100ms});  // the road takes at least 0.1 s
  for (const auto& c : cases) {
    testing::ProgressLog log;
    ShardTask task = llm_task();
    task.max_gpu_seconds = c.budget;
    ShardExecutor executor(config_, http_, pool_, limits_);
    auto outcome = runtime_.run(executor.run_shard(task, log.sink(), CancelFlags()));
    ASSERT_EQ(status_of(outcome), "succeeded") << c.name;
    auto updates = log.updates();
    auto notice = std::ranges::find_if(updates, [](const auto& u) { return u.message.starts_with("已超预算 "); });
    EXPECT_EQ(notice != updates.end(), c.notice) << c.name;
    if (notice == updates.end()) continue;
    EXPECT_TRUE(is_number_between(notice->message, "已超预算 0s，本分片按 ", "s 结算", 1)) << notice->message;
    // The notice comes during the upload phase at 0.95, ahead of the closing message. Going over
    // budget does not fail the shard or shorten its charge.
    EXPECT_EQ(notice->phase, ShardPhase::Uploading) << c.name;
    EXPECT_FLOAT_EQ(notice->progress, 0.95f) << c.name;
    EXPECT_EQ(updates.back().message, "分片完成") << c.name;
    EXPECT_GE(outcome.gpu_seconds, 0.1) << c.name << ": the charge is not capped";
  }
}

TEST_F(ShardRun, ComfyRoadEndToEnd) {
  const std::string source = testing::png_image(4, 4, 1);
  // The input arrives under a name ComfyUI already holds, so the upload has to overwrite the old
  // file; otherwise the prompt would run on stale bytes.
  comfy_.put_input("a.png", testing::png_image(4, 4, 2));  // an older file of the same name
  // The first answer fails the immediate upload and the second accepts the final one, which is why
  // two uploads are expected and the checks look at uploads[1].
  files_.script_sink_statuses({500, 200});
  ShardTask task = comfy_task();
  task.inputs = {input("a.png", source)};
  task.artifact_upload = UploadTarget{"PUT", files_.url("/img/{sha256}.png")};
  // The {sha256} in the target is filled in with the hash of the artifact, so the sink is
  // registered under the finished path.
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
  // The artifact carries no URL, even though its upload went through.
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

TEST_F(ShardRun, ALostOutputDownloadFailsTheShardWithoutItsFiles) {
  // The run lists two outputs, but the second has no bytes, so its download is answered with 404.
  // One lost file is enough to fail the shard.
  comfy_.set_run(FakeComfyRun{.outputs = {{"9", {FakeComfyImage{.filename = "out.png", .bytes = image_},
                                                 FakeComfyImage{.filename = "gone.png"}}}}});
  auto outcome = run_task(comfy_task());

  ASSERT_EQ(status_of(outcome), "failed") << error_text(outcome);
  EXPECT_TRUE(outcome.artifacts.empty()) << "the image that did arrive is dropped too";
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->detail, "HTTP 404: 404: Not Found");
  EXPECT_FALSE(outcome.metrics.cold_start_s.has_value()) << "charged from the shard's start, like a failed check";
  EXPECT_EQ(outcome.reproducibility.seed, 42);
}

TEST_F(ShardRun, AFailedComfyInputUploadFailsTheShard) {
  comfy_.override_reply("POST", "/upload/image", {500, "upload failed", "text/plain"});
  ShardTask task = comfy_task();
  task.inputs = {input("a.png", "A")};
  auto outcome = run_task(task);
  EXPECT_EQ(status_of(outcome), "failed");
  // The server's status and body go into the error unchanged in meaning: it equals the one built
  // directly from 500 and the reply text.
  EXPECT_EQ(outcome.error, TaskError::from_http_status(500, "upload failed"));
  auto updates = progress_.updates();
  ASSERT_FALSE(updates.empty());
  // The last update is the failure itself. It stays in the Preparing phase at 0.12, with no
  // closing message after it, and its text ends with the error's standard message.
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
  // samples_after is a running total, because the history file lives through all the rounds. The
  // first row writes a sample, the next three must leave the count at 1, and the last brings it to
  // 2. The first row has to record, or there would be no last sample to look at in the others.
  const Case cases[] = {
      {"512 × 512 image", "image.generate", 512, 512, true, 1},
      {"512 × 768 image", "image.generate", 512, 768, true, 1},
      {"another kind", "image.upscale", 512, 512, true, 1},
      {"samples off", "image.generate", 512, 512, false, 1},
      {"a second 512 × 512 image", "image.generate", 512, 512, true, 2},
  };
  for (const auto& c : cases) {
    // Set for every round, since the value from the row with samples off would otherwise stay in
    // force for the last one.
    config_.record_samples = c.record;
    ShardTask task = comfy_task(c.width, c.height);
    task.task_kind = c.kind;
    auto outcome = run_task(task);
    ASSERT_EQ(status_of(outcome), "succeeded") << c.name << ": " << error_text(outcome);
    // Loaded from the file rather than asked of the executor, which proves that the sample was
    // written out. After a round that records nothing, the last sample is still the one from the
    // first row.
    auto history = History::load(config_.state.bench_history_file());
    ASSERT_EQ(history.sd15_512_samples.size(), c.samples_after) << c.name;
    const Sample& last = history.sd15_512_samples.back();
    EXPECT_EQ(last.template_id, "sd15-basic") << c.name;
    EXPECT_GE(last.seconds, 0.05) << c.name;
  }
}

// The executor keeps its samples in the state folder it was given; the environment, which
// the start-up read once, is not asked again.
TEST_F(ShardRun, SamplesLandInTheGivenStateFolderWhateverOstrelHomeSays) {
  testing::TempDir elsewhere;
  testing::ScopedEnv home("OSTREL_HOME", elsewhere.path());
  comfy_.set_run(FakeComfyRun{.outputs = {{"9", {FakeComfyImage{.filename = "out.png", .bytes = image_}}}},
                              .pending_polls = 8});
  llm_.answer_chat(testing::ChatAnswer{.completion_tokens = 12, .delay = 100ms});
  for (const ShardTask& task : {comfy_task(), llm_task()}) {
    auto outcome = run_task(task);
    ASSERT_EQ(status_of(outcome), "succeeded") << task.task_id << ": " << error_text(outcome);
  }
  EXPECT_EQ(History::load(config_.state.bench_history_file()).sd15_512_samples.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(config_.state.llm_history_file()));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(ShardRun, TwoComfyShardsRunOneAfterTheOther) {
  // Both shards go through this one executor, because the turn at ComfyUI belongs to the executor;
  // with two executors neither shard would wait.
  ShardExecutor executor(config_, http_, pool_, limits_);
  std::vector<ShardTask> tasks{comfy_task(), comfy_task()};
  tasks[1].task_id = "c2";
  std::vector<CancelFlags> flags(2);
  auto shards = start_queue_behind_first(executor, tasks, flags);
  ASSERT_TRUE(shards) << "the second shard never waited for its turn";
  // Counts afresh at each call, as the request list grows while the shards run.
  auto interrupts = [&] { return std::ranges::count(comfy_.request_lines(), std::string("POST /interrupt")); };
  EXPECT_EQ(interrupts(), 1) << "the second shard leaves the first one's prompt alone";
  EXPECT_EQ(executor.comfy_turn().waiting(), 1u);

  comfy_.release_history();
  EXPECT_EQ(status_of((*shards)[0].get()), "succeeded");
  EXPECT_EQ(status_of((*shards)[1].get()), "succeeded");
  // Read once both futures have delivered, so the list holds every request of the two roads.
  auto lines = comfy_.request_lines();
  auto first_view = std::ranges::find(lines, std::string("GET /view"));
  // The search starts one past the first road's interrupt and so finds the one that opens the
  // second road. It has to come after the first road's GET /view, or the second shard would have
  // interrupted a road that was still fetching its output.
  auto second_interrupt = std::ranges::find(std::ranges::find(lines, std::string("POST /interrupt")) + 1, lines.end(),
                                            std::string("POST /interrupt"));
  ASSERT_NE(second_interrupt, lines.end());
  EXPECT_LT(first_view, second_interrupt) << "the second road began after the first one's download";
  EXPECT_EQ(comfy_.prompts().size(), 2u);
}

// Two executors, two ComfyUIs: neither's shards wait for the other's turn, and each unloads
// the models the first time its own shards name them, whatever the other did.
TEST_F(ShardRun, EachExecutorHasItsOwnComfyTurnAndModelKey) {
  testing::FakeComfy other_comfy;
  other_comfy.set_run(FakeComfyRun{.outputs = {{"9", {FakeComfyImage{.filename = "out.png", .bytes = image_}}}}});
  ExecutorConfig other_config = config_;
  other_config.comfy_url = other_comfy.url();
  ShardExecutor first(config_, http_, pool_, limits_);
  ShardExecutor second(other_config, http_, pool_, limits_);
  const CancelFlags flags;  // never raised; outlives every shard
  // Starts the shard and returns its future at once. The sink holds a pointer to the log, so each
  // log has to live until its shard's future is ready.
  auto run_on = [&](const ShardExecutor& executor, const ShardTask& task, testing::ProgressLog& log) {
    return boost::asio::co_spawn(runtime_.executor(), executor.run_shard(task, log.sink(), flags),
                                 boost::asio::use_future);
  };

  const ShardTask held = comfy_task();
  testing::ProgressLog held_log;
  // Held before the shard starts, so that it cannot finish early and give up its turn.
  comfy_.hold_history();
  auto holder = run_on(first, held, held_log);
  // Once its prompt has arrived, the first shard holds its executor's turn and stays there, since
  // its history is held back.
  ASSERT_TRUE(comfy_.wait_until([](const testing::FakeComfy& comfy) { return comfy.prompts().size() == 1; }));
  ShardTask beside = comfy_task();
  beside.task_id = "c2";
  testing::ProgressLog beside_log;
  auto other = run_on(second, beside, beside_log);
  // The limit only keeps a shard queued behind the held one from hanging the test.
  bool ran_beside = other.wait_for(20s) == std::future_status::ready;
  // Released before the result is judged and before any get(): the held shard could not end
  // otherwise, and holder.get() would block for good.
  comfy_.release_history();
  EXPECT_TRUE(ran_beside) << "the second executor's shard waited for the first one's turn";
  EXPECT_EQ(status_of(holder.get()), "succeeded");
  EXPECT_EQ(status_of(other.get()), "succeeded");

  auto unloaded = [](const testing::ProgressLog& log) {
    return std::ranges::count(log.messages(), std::string("模型已变更，已卸载旧模型")) == 1;
  };
  EXPECT_TRUE(unloaded(held_log));
  EXPECT_TRUE(unloaded(beside_log)) << "the first executor's unload counted for the second";
  // The same task on the same executor names the same models as before, so this time no unload is
  // reported.
  testing::ProgressLog again_log;
  EXPECT_EQ(status_of(run_on(second, beside, again_log).get()), "succeeded");
  EXPECT_FALSE(unloaded(again_log)) << "the second executor's own key holds the models";
}

TEST_F(ShardRun, ShardsQueuedForComfySendWhatAShardAloneSends) {
  ShardTask alone = comfy_task();
  alone.inputs = {input("a.png", "A")};
  ShardExecutor executor(config_, http_, pool_, limits_);
  // The model check is then the same for every shard below.
  (void)runtime_.run(executor.run_shard(alone, progress_.sink(), CancelFlags()));
  // This second run alone gives the message list to compare with; the run before it has already
  // taken the model change, which would have added a message.
  testing::ProgressLog alone_log;
  ASSERT_EQ(status_of(runtime_.run(executor.run_shard(alone, alone_log.sink(), CancelFlags()))), "succeeded");
  std::vector<std::string> want = alone_log.messages();

  std::vector<ShardTask> tasks(6, alone);  // one holder, five waiting behind it
  std::vector<CancelFlags> flags(tasks.size());
  auto shards = start_queue_behind_first(executor, tasks, flags);
  ASSERT_TRUE(shards) << "the shards never queued";
  comfy_.release_history();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(status_of((*shards)[i].get()), "succeeded") << "shard " << i;
    // Whole lists are compared, so waiting for the turn may not add, drop or reorder a message.
    // The shards are alike, which lets one list serve for all of them.
    EXPECT_EQ(queue_logs_[i].messages(), want) << "shard " << i;
  }
}

TEST_F(ShardRun, AnOutputNeverRewritesTheInputOfAShardWaitingBehindIt) {
  // Different bytes from image_, so the content of x.png tells which of the two shards wrote it.
  const std::string verified = testing::png_image(4, 4, 3);
  comfy_.set_run(FakeComfyRun{.outputs = {{"9", {FakeComfyImage{.filename = "x.png", .bytes = image_}}}}});
  ShardExecutor executor(config_, http_, pool_, limits_);
  std::vector<ShardTask> tasks{comfy_task(), comfy_task()};
  tasks[1].task_id = "c2";
  tasks[1].inputs = {input("x.png", verified)};
  std::vector<CancelFlags> flags(2);
  auto shards = start_queue_behind_first(executor, tasks, flags);
  ASSERT_TRUE(shards) << "the second shard never waited for its turn";
  // The holder's output lands under the name while the waiter's input is stored there; the
  // waiter's first input upload comes after that download.
  std::optional<std::string> seen_when_uploading;
  // The hook looks at the work folder while the waiter's upload is being answered. By then x.png
  // holds the other shard's output, so a waiter that read its input back by that name would send
  // the wrong image. The value is read after both futures are ready.
  comfy_.before_reply("POST", "/upload/image", [&] { seen_when_uploading = read_file_text(work_.path() / "x.png"); });
  comfy_.release_history();

  auto holder = (*shards)[0].get();
  auto waiter = (*shards)[1].get();
  EXPECT_EQ(status_of(holder), "succeeded") << error_text(holder);
  EXPECT_EQ(status_of(waiter), "succeeded") << error_text(waiter);
  EXPECT_EQ(seen_when_uploading, image_) << "the holder's output replaced the name";
  EXPECT_EQ(comfy_.input("x.png"), verified) << "ComfyUI received the waiter's verified bytes";
}

TEST_F(ShardRun, LongInputNamesReachComfy) {
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "猫";  // 240 bytes
  // The names are 250 and 240 bytes long. Common file systems allow 255 bytes for one name, so
  // there is hardly room to add a prefix or suffix to either of them when the file is stored.
  const std::string names[] = {std::string(246, 'a') + ".png", cjk};
  for (const auto& name : names) {
    ShardTask task = comfy_task();
    // The two lengths differ, so the files get separate names on the server, and the content
    // differs with the name.
    const std::string content = "bytes of " + name;
    // The name is the hub's; the URL it comes from is any.
    task.inputs = {make_input(name, files_.add_file(std::to_string(name.size()), content), sha256_hex(content))};
    auto outcome = run_task(task);
    EXPECT_EQ(status_of(outcome), "succeeded") << name.size() << " bytes: " << error_text(outcome);
    EXPECT_EQ(comfy_.input(name), content) << name.size() << " bytes";
  }
}

TEST_F(ShardRun, AStartRemovesTheTemporariesAKilledRunLeft) {
  // A process id above any system's limit: a run that is gone.
  const std::filesystem::path left = work_.path() / ".ostrel-99999999-7.tmp";
  // Three files a clean-up must leave alone: an ordinary one, one that looks like a temporary but
  // has no process id in its name, and a temporary name made by this process, which is still
  // running.
  const std::filesystem::path kept[] = {work_.path() / "x.png", work_.path() / ".ostrel-notes.tmp",
                                        work_.path() / work_temporary(work_.path()).filename()};
  ASSERT_TRUE(write_file_bytes(left, "half"));
  for (const auto& file : kept) ASSERT_TRUE(write_file_bytes(file, "mine"));

  // Constructing the executor is enough to clean the work folder; no shard has to run.
  ShardExecutor executor(config_, http_, pool_, limits_);
  EXPECT_FALSE(std::filesystem::exists(left));
  for (const auto& file : kept) EXPECT_EQ(read_file_text(file), "mine") << path_to_utf8(file);
}

TEST_F(ShardRun, AShardWaitingForComfyNoticesItsOwnFlags) {
  ShardExecutor executor(config_, http_, pool_, limits_);
  std::vector<ShardTask> tasks{comfy_task(), comfy_task()};
  tasks[1].task_id = "c2";
  tasks[1].inputs = {input("a.png", "A")};
  std::vector<CancelFlags> flags(2);
  auto shards = start_queue_behind_first(executor, tasks, flags);
  ASSERT_TRUE(shards) << "the second shard never waited for its turn";

  // Only the waiting shard's flag goes up. Each shard has its own, so the holder must not be
  // affected.
  flags[1].preempt();
  // The history is still held here, so this get() returns only if the waiter notices its flag
  // without ever getting the turn.
  auto stopped = (*shards)[1].get();
  EXPECT_EQ(status_of(stopped), "preempted");
  // The standard error without a detail, unlike a preemption at the ComfyUI wait, which adds one.
  EXPECT_EQ(stopped.error, TaskError::from_kind(TaskErrorKind::PreemptedByHost));
  EXPECT_FALSE(comfy_.input("a.png").has_value()) << "nothing of the second shard reached ComfyUI";
  EXPECT_EQ((*shards)[0].wait_for(0s), std::future_status::timeout) << "the first shard still runs";

  // The first shard needs its history to finish, so it is released before its result is fetched.
  comfy_.release_history();
  EXPECT_EQ(status_of((*shards)[0].get()), "succeeded");
}

}  // namespace
}  // namespace ostrel
