#include "agent/agent.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/outcome.hpp"
#include "tests/fixtures/async_runtime.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {

// What the idle machine says now, read under the agent's idle lock as the agent itself reads it.
struct AgentInspector {
  static IdleState idle_state(const Agent& agent) {
    std::lock_guard lock(agent.idle_mutex_);
    return agent.idle_machine_.state;
  }
  static std::optional<std::string> current_task_id(const Agent& agent) {
    std::lock_guard lock(agent.idle_mutex_);
    return agent.idle_machine_.task_id;
  }
};

namespace {

namespace asio = boost::asio;
using testing::AsyncRuntime;
using testing::TempDir;

// The host as the test sets it: cumulative CPU counters advance by the chosen share per read.
struct HostReadings {
  std::atomic<std::uint64_t> idle_secs{100000};
  std::atomic<std::uint64_t> busy_pct{0};
  std::atomic<bool> on_battery{false};
};

class FakeHost final : public HostReader {
 public:
  explicit FakeHost(std::shared_ptr<HostReadings> readings) : readings_(std::move(readings)) {}
  std::optional<CpuTimes> cpu_times() override {
    times_.busy += readings_->busy_pct;
    times_.total += 100;
    return times_;
  }
  std::optional<std::uint64_t> input_idle_secs() override { return readings_->idle_secs.load(); }
  std::optional<bool> on_battery() override { return readings_->on_battery.load(); }
  std::optional<bool> fullscreen_app() override { return false; }
  std::chrono::milliseconds read_limit() const override { return std::chrono::seconds(10); }

 private:
  std::shared_ptr<HostReadings> readings_;
  CpuTimes times_;
};

class NoHttp final : public HttpTransport {
 public:
  asio::awaitable<HttpResult> send(HttpRequest) override { co_return std::unexpected(HttpError::connect("none")); }
};

// Runs shards by script: each shard waits until the test releases its task id (or its flags
// stop it), then reports progress and ends with the status given.
class StubExecutor final : public Executor {
 public:
  asio::awaitable<ShardOutcome> run_shard(const ShardTask& task, ProgressSink progress,
                                          const CancelCheck& flags) const override {
    ++runs;
    if (throws.count(task.task_id)) throw std::runtime_error("executor broke");
    if (hold.count(task.task_id)) {
      started.fetch_add(1);
      // Looks at the release and the flags the way a road polls its server.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!released(task.task_id) && !flags.should_stop()) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    for (int i = 1; i <= progress_updates; ++i) {
      progress(ProgressUpdate{std::nullopt, "step " + std::to_string(i), 0.5 * i, 0.25f * static_cast<float>(i),
                              ShardPhase::Executing});
    }
    auto status = flags.is_preempted()   ? ShardStatus::Preempted
                  : flags.is_cancelled() ? ShardStatus::Cancelled
                                         : ShardStatus::Succeeded;
    std::optional<TaskError> error;
    if (status == ShardStatus::Preempted) error = TaskError::from_kind(TaskErrorKind::PreemptedByHost);
    ShardStart start = ShardStart::now({});
    OutcomeBuilder outcome(start);
    outcome.status(status).gpu_seconds(1.5);
    if (error) outcome.error(std::move(*error));
    co_return outcome.build();
  }

  void release(const std::string& task_id) {
    std::lock_guard lock(mutex);
    released_ids.insert(task_id);
  }
  bool released(const std::string& task_id) const {
    std::lock_guard lock(mutex);
    return released_ids.count(task_id) > 0;
  }

  std::set<std::string> hold;
  std::set<std::string> throws;
  int progress_updates = 0;
  mutable std::atomic<int> runs{0};
  mutable std::atomic<int> started{0};
  mutable std::mutex mutex;
  std::set<std::string> released_ids;
};

TaskAssign assignment(std::string task_id, std::string key) {
  TaskAssign assign;
  assign.task_id = std::move(task_id);
  assign.attempt = 2;
  assign.shard.index = 3;
  assign.task_kind = "llm.infer";
  assign.workflow.format = "openai_chat";
  assign.idempotency_key = std::move(key);
  return assign;
}

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    IdleConfig config;
    config.idle_minutes = 5;
    agent = std::make_shared<Agent>(AgentInit{"dev_0123abcd", {}, Json::object()},
                                    Agent::Dependencies{.http = std::make_shared<NoHttp>(),
                                                        .executor = executor,
                                                        .state = StateFolder(dir.path()),
                                                        .signals = std::make_shared<SystemSignals>(
                                                            false, std::make_unique<FakeHost>(readings), pool),
                                                        .pool = pool,
                                                        .idle_config = config});
    auto [tx, rx] = make_channel<Outbound>(runtime.executor());
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }

  // Runs the assignment to its end.
  void assign(TaskAssign message) { runtime.run(agent->on_assign(std::move(message), *sender)).value(); }

  // Starts the assignment and returns once the stub holds it running.
  std::future<std::expected<void, TransportError>> start_held(TaskAssign message) {
    executor->hold.insert(message.task_id);
    int before = executor->started.load();
    auto done = asio::co_spawn(runtime.executor(), agent->on_assign(std::move(message), *sender), asio::use_future);
    while (executor->started.load() == before) std::this_thread::yield();
    return done;
  }

  // Every item queued so far, as JSON.
  std::vector<Json> sent() {
    sender.reset();
    std::vector<Json> items;
    runtime.run([](Receiver<Outbound>& rx, std::vector<Json>& out) -> asio::awaitable<void> {
      while (auto item = co_await rx.receive()) out.push_back(item->to_value());
    }(*receiver, items));
    auto [tx, rx] = make_channel<Outbound>(runtime.executor());
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    return items;
  }

  void tick_with(std::uint64_t idle_secs, std::uint64_t busy_pct, bool battery) {
    readings->idle_secs = idle_secs;
    readings->busy_pct = busy_pct;
    readings->on_battery = battery;
    runtime.run(agent->monitor_tick());
  }

  TempDir dir;
  BlockingPool pool{2};
  std::shared_ptr<HostReadings> readings = std::make_shared<HostReadings>();
  std::shared_ptr<StubExecutor> executor = std::make_shared<StubExecutor>();
  std::shared_ptr<Agent> agent;
  AsyncRuntime runtime;
  std::optional<Sender<Outbound>> sender;
  std::optional<Receiver<Outbound>> receiver;
};

std::string status_of(const Json& envelope) { return envelope["payload"]["status"].get<std::string>(); }

TEST_F(AgentTest, RefusesWhileGatedWithTheExactResultAndLogLine) {
  tick_with(100000, 0, true);
  ASSERT_EQ(AgentInspector::idle_state(*agent), IdleState::Gated);
  ::testing::internal::CaptureStderr();
  assign(assignment("t-refused", "k-refused"));
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[ostrel-agent] state=gated（在跑 0 片）→ 退回派发 t-refused\n");
  auto items = sent();
  ASSERT_EQ(items.size(), 1u);
  const auto& payload = items[0]["payload"];
  EXPECT_EQ(items[0]["type"], "task.result");
  EXPECT_EQ(payload["status"], "preempted");
  EXPECT_EQ(payload["gpu_seconds"], 0.0);
  EXPECT_EQ(payload["attempt"], 2);
  EXPECT_EQ(payload["shard_index"], 3);
  EXPECT_EQ(payload["error"]["code"], "preempted_by_host");
  EXPECT_EQ(payload["error"]["detail"], "节点当前 state=gated，不接新分片");
  EXPECT_FALSE(payload.contains("artifacts") || payload.contains("metrics") || payload.contains("reproducibility"));
  EXPECT_EQ(executor->runs.load(), 0);
  // A refusal is not stored: the same key runs once the state allows.
  EXPECT_FALSE(agent->runner().store().load("k-refused").has_value());
  tick_with(100000, 0, false);
  assign(assignment("t-refused", "k-refused"));
  EXPECT_EQ(status_of(sent().at(0)), "succeeded");
}

TEST_F(AgentTest, AcceptsInIdleAndWhenActiveWithNothingRunning) {
  struct Case {
    const char* name;
    std::uint64_t idle_secs;
    IdleState state;
  };
  const Case cases[] = {{"idle", 100000, IdleState::Idle}, {"owner present", 0, IdleState::Active}};
  int n = 0;
  for (const auto& c : cases) {
    tick_with(c.idle_secs, 0, false);
    ASSERT_EQ(AgentInspector::idle_state(*agent), c.state) << c.name;
    auto id = "t-" + std::to_string(++n);
    assign(assignment(id, "k-" + id));
    auto items = sent();
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(status_of(items[0]), "succeeded") << c.name;
    // The result is stored whole, under the assignment's key.
    auto stored = agent->runner().store().load("k-" + id);
    ASSERT_TRUE(stored.has_value()) << c.name;
    EXPECT_EQ(stored->result, items[0]) << c.name;
    EXPECT_EQ(agent->runner().running_count(), 0u);
  }
}

TEST_F(AgentTest, AShardWhoseExecutorThrowsStillEndsWithAFailedResult) {
  tick_with(100000, 0, false);
  executor->throws.insert("t-1");
  assign(assignment("t-1", "k-1"));
  auto items = sent();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(status_of(items[0]), "failed");
  EXPECT_EQ(items[0]["payload"]["error"]["code"], "internal");
  EXPECT_EQ(items[0]["payload"]["error"]["detail"], "executor broke");
  EXPECT_TRUE(agent->runner().store().load("k-1").has_value());
  EXPECT_EQ(agent->runner().running_count(), 0u);
  tick_with(100000, 0, false);
  EXPECT_EQ(AgentInspector::idle_state(*agent), IdleState::Idle) << "the idle machine no longer counts the shard";
}

TEST_F(AgentTest, GatesOnTheStateAShardRunsIn) {
  tick_with(100000, 0, false);
  auto a = start_held(assignment("t-a", "k-a"));
  EXPECT_EQ(AgentInspector::idle_state(*agent), IdleState::Working);

  // Working accepts however many run.
  auto b = start_held(assignment("t-b", "k-b"));
  EXPECT_EQ(agent->runner().running_count(), 2u);
  EXPECT_EQ(AgentInspector::current_task_id(*agent), "t-b");  // the machine tracks the one started last

  // The last-started shard ends without a request: active, with one shard still running.
  executor->release("t-b");
  b.get().value();
  EXPECT_EQ(AgentInspector::idle_state(*agent), IdleState::Active);
  EXPECT_EQ(AgentInspector::current_task_id(*agent), std::nullopt);
  ::testing::internal::CaptureStderr();
  assign(assignment("t-c", "k-c"));
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("state=gated（在跑 1 片）→ 退回派发 t-c"), std::string::npos) << log;

  // The owner comes back while a shard runs: yield refuses; busy: preempting refuses and
  // raises the running shards' preempt flags.
  tick_with(100000, 0, false);
  ASSERT_EQ(AgentInspector::idle_state(*agent), IdleState::Idle);
  auto d = start_held(assignment("t-d", "k-d"));
  tick_with(0, 0, false);
  EXPECT_EQ(AgentInspector::idle_state(*agent), IdleState::Yield);
  assign(assignment("t-e", "k-e"));
  tick_with(0, 95, false);
  EXPECT_EQ(AgentInspector::idle_state(*agent), IdleState::Preempting);
  assign(assignment("t-f", "k-f"));
  a.get().value();  // both stopped by their preempt flags
  d.get().value();

  std::map<std::string, std::string> status;
  for (const auto& item : sent()) {
    if (item["type"] == "task.result") status[item["payload"]["task_id"]] = status_of(item);
  }
  EXPECT_EQ(status["t-b"], "succeeded");
  EXPECT_EQ(status["t-c"], "preempted");
  EXPECT_EQ(status["t-e"], "preempted");
  EXPECT_EQ(status["t-f"], "preempted");
  EXPECT_EQ(status["t-a"], "preempted");
  EXPECT_EQ(status["t-d"], "preempted");
  EXPECT_EQ(executor->runs.load(), 3);
  // A shard that ended after a preempt request leaves the machine in yield for the cooldown.
  EXPECT_EQ(AgentInspector::idle_state(*agent), IdleState::Yield);
}

TEST_F(AgentTest, AnswersAFinishedKeyAgainAndRerunsAStoppedOne) {
  tick_with(100000, 0, false);
  assign(assignment("t-1", "k-done"));
  auto first = sent();
  ASSERT_EQ(first.size(), 1u);

  // The hub asks again under the same key, as a later attempt at another shard position.
  auto repeat = assignment("t-1-again", "k-done");
  repeat.attempt = 5;
  repeat.shard.index = 7;
  ::testing::internal::CaptureStderr();
  assign(repeat);
  auto log = ::testing::internal::GetCapturedStderr();
  auto again = sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(executor->runs.load(), 1);
  EXPECT_NE(log.find("分片 t-1-again 结束：Duplicate { cached: "), std::string::npos) << log;
  // A new envelope, since the hub has seen the first one's id, around the stored payload
  // under the ids of the assignment in hand.
  EXPECT_NE(again[0]["id"], first[0]["id"]);
  EXPECT_EQ(again[0]["type"], "task.result");
  EXPECT_EQ(again[0]["v"], first[0]["v"]);
  Json expected = first[0]["payload"];
  expected["task_id"] = "t-1-again";
  expected["attempt"] = 5;
  expected["shard_index"] = 7;
  EXPECT_EQ(again[0]["payload"], expected);

  // A verdict stored long ago goes out with the time of its new sending.
  auto old = first[0];
  old["ts"] = "2020-01-01T00:00:00.000Z";
  old["payload"]["status"] = "failed";
  ASSERT_TRUE(agent->runner().store().store("k-old", old).has_value());
  assign(assignment("t-old", "k-old"));
  auto late = sent();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(status_of(late[0]), "failed");
  EXPECT_NE(late[0]["ts"], old["ts"]);
  EXPECT_EQ(executor->runs.load(), 1);

  // A cancelled result is no verdict: the same key runs again.
  auto cancelled = first[0];
  cancelled["payload"]["status"] = "cancelled";
  ASSERT_TRUE(agent->runner().store().store("k-stopped", cancelled).has_value());
  assign(assignment("t-2", "k-stopped"));
  auto rerun = sent();
  ASSERT_EQ(rerun.size(), 1u);
  EXPECT_EQ(status_of(rerun[0]), "succeeded");
  EXPECT_EQ(executor->runs.load(), 2);
}

TEST_F(AgentTest, ADuplicateLeavesTheRunningShardTracked) {
  tick_with(100000, 0, false);
  assign(assignment("t-old", "k-dup"));
  (void)sent();
  auto running = start_held(assignment("t-run", "k-run"));
  assign(assignment("t-old", "k-dup"));
  EXPECT_EQ(AgentInspector::current_task_id(*agent), "t-run");
  EXPECT_EQ(AgentInspector::idle_state(*agent), IdleState::Working);
  executor->release("t-run");
  running.get().value();
}

TEST_F(AgentTest, ForwardsEveryProgressUpdate) {
  tick_with(100000, 0, false);
  executor->progress_updates = 3;
  assign(assignment("t-p", "k-p"));
  auto items = sent();
  ASSERT_EQ(items.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const auto& p = items[static_cast<std::size_t>(i)];
    EXPECT_EQ(p["type"], "task.progress");
    EXPECT_EQ(p["payload"]["phase"], "executing");
    EXPECT_EQ(p["payload"]["message"], "step " + std::to_string(i + 1));
    EXPECT_EQ(p["payload"]["gpu_seconds_elapsed"], 0.5 * (i + 1));
    EXPECT_EQ(p["payload"]["charged_seconds_hint"], p["payload"]["gpu_seconds_elapsed"]);
    EXPECT_EQ(p["payload"]["attempt"], 2);
    EXPECT_FALSE(p["payload"].contains("eta_s"));
  }
  EXPECT_EQ(items[3]["type"], "task.result");
}

TEST_F(AgentTest, CancelReachesTheRunningShard) {
  tick_with(100000, 0, false);
  auto running = start_held(assignment("t-x", "k-x"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(agent->on_cancel(TaskCancel{"t-x", std::nullopt, std::nullopt}).has_value());
  ASSERT_TRUE(agent->on_cancel(TaskCancel{"unknown", "hub \"says\"", 3}).has_value());
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[ostrel-agent] 收到 task.cancel：t-x None\n"
            "[ostrel-agent] 收到 task.cancel：unknown Some(\"hub \\\"says\\\"\")\n");
  running.get().value();
  auto items = sent();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(status_of(items[0]), "cancelled");
}

TEST_F(AgentTest, AHubsTaskIdCannotForgeALogLine) {
  using namespace std::string_literals;
  ::testing::internal::CaptureStderr();
  auto forged = "t-1\n[ostrel-agent] 已上线：node_status=online\0"s;
  ASSERT_TRUE(agent->on_cancel(TaskCancel{forged, std::nullopt, std::nullopt}).has_value());
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[ostrel-agent] 收到 task.cancel：t-1\\n[ostrel-agent] 已上线：node_status=online\\u0000 None\n");
}

TEST_F(AgentTest, HeartbeatsCountOnAndReportTheMachine) {
  auto first = agent->heartbeat().serialize();
  EXPECT_EQ(first["payload"]["seq"], 1);
  EXPECT_EQ(first["payload"]["state"], "gated");  // the start state, active, reads gated
  EXPECT_EQ(first["payload"]["seconds_since_user_input"], 0);
  EXPECT_EQ(first["payload"]["events"], Json::array());
  EXPECT_FALSE(first["payload"].contains("current_task_id"));

  tick_with(100000, 0, false);
  auto running = start_held(assignment("t-hb", "k-hb"));
  auto second = agent->heartbeat().serialize();
  EXPECT_EQ(second["payload"]["seq"], 2);
  EXPECT_EQ(second["payload"]["state"], "working");
  EXPECT_EQ(second["payload"]["current_task_id"], "t-hb");
  EXPECT_EQ(second["payload"]["seconds_since_user_input"], 100000);
  EXPECT_EQ(second["payload"]["node_id"], "dev_0123abcd");
  EXPECT_EQ(second["payload"]["metrics"], Json({{"cpu_pct", 0.0}}));
  executor->release("t-hb");
  running.get().value();
}

// Shard work that takes every thread of the blocking pool never holds the monitor back: the round
// samples the host, ticks the machine and hands the freed memory back meanwhile, with the host's
// own readings rather than the fallbacks of reads that timed out.
TEST_F(AgentTest, AMonitorRoundNeedsNoThreadThatShardWorkCanTake) {
  tick_with(100000, 0, false);
  assign(assignment("t-done", "k-done"));  // an ended shard: the next idle round trims
  (void)sent();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<void>> flood;
  for (std::size_t i = 0; i < pool.size() + 2; ++i) {
    flood.push_back(asio::co_spawn(runtime.executor(), pool.run([released] { released.wait(); }), asio::use_future));
  }
  // Lets the flood go after a while whatever happens, so that a round stuck behind it ends the
  // test with a failure instead of a hang.
  std::promise<void> round_done;
  std::atomic<bool> let_go_first{false};
  std::thread watchdog([&, done = round_done.get_future()]() mutable {
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) let_go_first = true;
    release.set_value();
  });
  tick_with(0, 95, false);  // the owner is back and the machine busy
  round_done.set_value();
  watchdog.join();
  for (auto& job : flood) job.get();
  EXPECT_FALSE(let_go_first) << "the round waited for shard work";
  EXPECT_EQ(AgentInspector::idle_state(*agent), IdleState::Active);
  auto beat = agent->heartbeat().serialize();
  EXPECT_EQ(beat["payload"]["seconds_since_user_input"], 0);
  EXPECT_EQ(beat["payload"]["metrics"], Json({{"cpu_pct", 95.0}}));
}

TEST_F(AgentTest, RaisesPreemptFlagsOnEveryTickWhilePreempting) {
  tick_with(100000, 0, false);
  auto running = start_held(assignment("t-busy", "k-busy"));
  ::testing::internal::CaptureStderr();
  tick_with(100000, 95, false);
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[ostrel-agent] 状态事件 preempted 全屏/高 GPU/高 CPU 占用\n");
  running.get().value();
  auto items = sent();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(status_of(items[0]), "preempted");
}

}  // namespace
}  // namespace ostrel
