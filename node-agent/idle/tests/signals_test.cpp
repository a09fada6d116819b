#include "idle/signals.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A host whose readings are scripted per round; an empty script answers a failed read.
// The rounds run one after another, so the script needs no lock.
struct Script {
  std::deque<std::optional<CpuTimes>> cpu;
  std::deque<std::optional<std::uint64_t>> idle;
  std::deque<std::optional<bool>> battery;
  std::deque<std::optional<bool>> fullscreen;
  int fullscreen_reads = 0;
};

template <class T>
std::optional<T> next(std::deque<std::optional<T>>& queue) {
  if (queue.empty()) return std::nullopt;
  auto value = queue.front();
  queue.pop_front();
  return value;
}

class ScriptedHost final : public HostReader {
 public:
  explicit ScriptedHost(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::optional<CpuTimes> cpu_times() override { return next(script_->cpu); }
  std::optional<std::uint64_t> input_idle_secs() override { return next(script_->idle); }
  std::optional<bool> on_battery() override { return next(script_->battery); }
  std::optional<bool> fullscreen_app() override {
    ++script_->fullscreen_reads;
    return next(script_->fullscreen);
  }
  std::chrono::milliseconds read_limit() const override { return 10s; }

 private:
  std::shared_ptr<Script> script_;
};

void sample(SystemSignals& signals) { testing::run_to_end(signals.sample()); }

SignalSnapshot snapshot_of(const SystemSignals& signals) {
  return {.idle_secs = signals.seconds_since_user_input(),
          .cpu_pct = signals.cpu_pct(),
          .on_battery = signals.on_battery(),
          .fullscreen = signals.is_fullscreen_app()};
}

std::string describe(const SignalSnapshot& s) {
  return "idle=" + std::to_string(s.idle_secs) + " cpu=" + std::to_string(s.cpu_pct) +
         " battery=" + std::to_string(s.on_battery) + " fullscreen=" + std::to_string(s.fullscreen);
}

TEST(SystemSignals, ZeroBeforeTheFirstSampleAndNeverAGpu) {
  BlockingPool pool(2);
  auto script = std::make_shared<Script>();
  SystemSignals signals(true, std::make_unique<ScriptedHost>(script), pool);
  EXPECT_EQ(snapshot_of(signals), SignalSnapshot{});
  EXPECT_FALSE(signals.gpu_pct());
  script->idle = {7};
  sample(signals);
  EXPECT_FALSE(signals.gpu_pct());
}

TEST(SystemSignals, StoresEachRoundAndFallsBackOnFailedReads) {
  BlockingPool pool(2);
  auto script = std::make_shared<Script>();
  // Round by round: CPU counters, idle seconds, battery, full screen; nullopt fails the read.
  script->cpu = {CpuTimes{.busy = 25, .total = 100}, CpuTimes{.busy = 100, .total = 200}, std::nullopt,
                 CpuTimes{.busy = 100, .total = 200}};
  script->idle = {40, std::nullopt, std::nullopt, 2};
  script->battery = {true, std::nullopt, false, true};
  script->fullscreen = {true, false, std::nullopt, true};
  const SignalSnapshot want[] = {
      {.idle_secs = 40, .cpu_pct = 25.0f, .on_battery = true, .fullscreen = true},
      {.idle_secs = 45, .cpu_pct = 75.0f, .on_battery = false, .fullscreen = false},
      {.idle_secs = 50, .cpu_pct = 75.0f, .on_battery = false, .fullscreen = false},
      {.idle_secs = 2, .cpu_pct = 75.0f, .on_battery = true, .fullscreen = true},
  };
  SystemSignals signals(true, std::make_unique<ScriptedHost>(script), pool);
  for (std::size_t round = 0; round < std::size(want); ++round) {
    sample(signals);
    EXPECT_EQ(snapshot_of(signals), want[round])
        << "round " << round << ": " << describe(snapshot_of(signals));
  }
}

TEST(SystemSignals, IdleFallbackSaturates) {
  BlockingPool pool(2);
  auto script = std::make_shared<Script>();
  script->idle = {UINT64_MAX - 3};
  SystemSignals signals(false, std::make_unique<ScriptedHost>(script), pool);
  sample(signals);
  sample(signals);
  EXPECT_EQ(signals.seconds_since_user_input(), UINT64_MAX);
}

// A display whose reads hang until the test lets them go, as behind a hung X server; the CPU
// counters and the battery answer as usual.
class HangingDisplay final : public HostReader {
 public:
  std::optional<CpuTimes> cpu_times() override { return CpuTimes{.busy = 30, .total = 100}; }
  std::optional<std::uint64_t> input_idle_secs() override {
    ++idle_reads;
    released_.wait();
    return 1;
  }
  std::optional<bool> on_battery() override { return true; }
  std::optional<bool> fullscreen_app() override { return false; }
  std::chrono::milliseconds read_limit() const override { return 20ms; }

  void let_go() { release_.set_value(); }

  std::atomic<int> idle_reads{0};

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(SystemSignals, AHungDisplayFailsItsReadingsUntilItAnswers) {
  BlockingPool pool(1, 3);
  auto host = std::make_shared<HangingDisplay>();
  SystemSignals signals(false, host, pool);
  // The first round gives up on the idle read at the limit; the second is refused at once,
  // since the first still hangs. The other readings go on meanwhile.
  for (std::uint64_t want_idle : {5u, 10u}) {
    sample(signals);
    EXPECT_EQ(snapshot_of(signals),
              (SignalSnapshot{.idle_secs = want_idle, .cpu_pct = 30.0f, .on_battery = true, .fullscreen = false}))
        << describe(snapshot_of(signals));
  }
  host->let_go();
  // Once the hung read has returned, the display answers again.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (signals.seconds_since_user_input() != 1 && std::chrono::steady_clock::now() < give_up) sample(signals);
  EXPECT_EQ(signals.seconds_since_user_input(), 1u);
}

// The live agent's signals over the start-up's host: a snapshot and CPU base of their own, the
// host's readers shared, so a display read hung for one set fails the other's at once instead of
// taking a second thread.
TEST(SystemSignals, SignalsOverTheSameHostShareItsReadersAndKeepTheirOwnSnapshot) {
  BlockingPool pool(1, 3);
  auto host = std::make_shared<HangingDisplay>();
  SystemSignals startup(false, host, pool);
  sample(startup);  // the idle read hangs past its limit
  auto live = startup.with_same_host(false);
  EXPECT_EQ(snapshot_of(*live), SignalSnapshot{}) << "nothing sampled yet";
  sample(*live);
  EXPECT_EQ(snapshot_of(*live),
            (SignalSnapshot{.idle_secs = 5, .cpu_pct = 30.0f, .on_battery = true, .fullscreen = false}))
      << describe(snapshot_of(*live));
  EXPECT_EQ(host->idle_reads.load(), 1) << "the live signals' read took a thread of its own";
  EXPECT_EQ(startup.seconds_since_user_input(), 5u) << "the start-up's snapshot is its own";
  host->let_go();
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (live->seconds_since_user_input() != 1 && std::chrono::steady_clock::now() < give_up) sample(*live);
  EXPECT_EQ(live->seconds_since_user_input(), 1u);
  EXPECT_EQ(startup.seconds_since_user_input(), 5u);
}

const std::string kProbeOffLine =
    "[ostrel-agent] 全屏探测连续 3 次失败（未授予「自动化」权限？），已停用该探测；"
    "如需恢复请在「系统设置 → 隐私与安全性 → 自动化」中授权后重启。\n";

TEST(SystemSignals, ThirdFailureInARowTurnsTheProbeOffWithOneLine) {
  struct Case {
    const char* name;
    bool probe;
    std::deque<std::optional<bool>> results;  // what the probe answers, round by round
    int rounds;
    int want_reads;
    std::string want_log;
  };
  const Case cases[] = {
      {"three failures", true, {}, 6, 3, kProbeOffLine},
      {"two failures, a success, three failures", true,
       {std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}, 8, 6, kProbeOffLine},
      {"failures around successes", true,
       {std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, false, false}, 7, 7, ""},
      {"probe off from the start", false, {}, 5, 0, ""},
  };
  BlockingPool pool(2);
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>();
    script->fullscreen = c.results;
    SystemSignals signals(c.probe, std::make_unique<ScriptedHost>(script), pool);
    ::testing::internal::CaptureStderr();
    for (int round = 0; round < c.rounds; ++round) sample(signals);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, c.want_log) << c.name;
    EXPECT_EQ(script->fullscreen_reads, c.want_reads) << c.name;
    EXPECT_FALSE(signals.is_fullscreen_app()) << c.name;
  }
}

TEST(FullscreenProbeFromEnv, AnyValidValueTurnsItOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want_on;
  };
  // The empty and the invalid value are each platform's own (signals_posix.cpp, signals_windows.cpp).
  const Case cases[] = {{nullptr, true}, {"1", false}, {"no", false}};
  for (const auto& c : cases) {
    testing::ScopedEnv env("OSTREL_NO_FULLSCREEN_PROBE", c.value);
    EXPECT_EQ(fullscreen_probe_from_env(), c.want_on) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace ostrel
