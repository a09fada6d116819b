#include "idle/machine.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "idle/tests/fakes.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSignals;
using testing::Readings;

const SystemTime kNow = SystemTime{} + 1'767'225'600s;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const Readings kAway{};
const Readings kPresent{.idle_secs = 10};
const Readings kFullscreen{.fullscreen = true};
const Readings kBattery{.battery = true};

// An event as the tests name it; `at` is always the fake clock's time.
struct Ev {
  IdleEventKind kind;
  std::optional<std::string> task_id{};
  std::optional<std::string> detail{};
};

std::string describe(const std::vector<IdleEvent>& events) {
  std::string out = "[";
  for (const auto& e : events) {
    if (out.size() > 1) out += ", ";
    out += e.to_json().dump();
  }
  return out + "]";
}

void expect_events(const std::vector<IdleEvent>& got, const std::vector<Ev>& want,
                   SystemTime at, const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name << ": " << describe(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << name << " #" << i << ": " << describe(got);
    EXPECT_EQ(got[i].task_id, want[i].task_id) << name << " #" << i;
    EXPECT_EQ(got[i].detail, want[i].detail) << name << " #" << i;
    EXPECT_EQ(got[i].at, at) << name << " #" << i;
  }
}

// The machine before the step: a new machine unless the case says otherwise.
struct Start {
  IdleState state = IdleState::Active;
  std::optional<std::string> task_id{};
  bool yield_pending = false;
  std::optional<std::string> preempt_reason{};
  std::optional<SystemTime::duration> yield_completed_ago{};  // negative: in the clock's future
  bool assume_idle = false;
  std::uint64_t idle_minutes = 5;
};

IdleMachine make_machine(const Start& start, std::shared_ptr<FakeClock> clock) {
  IdleConfig config;
  config.assume_idle = start.assume_idle;
  config.idle_minutes = start.idle_minutes;
  IdleMachine machine{.config = config, .clock = clock};
  machine.state = start.state;
  machine.task_id = start.task_id;
  machine.yield_pending = start.yield_pending;
  machine.preempt_reason = start.preempt_reason;
  if (start.yield_completed_ago) machine.yield_completed_at = kNow - *start.yield_completed_ago;
  return machine;
}

const char* const kPreempt = kPreemptReason;
const char* const kYield = kYieldReason;
using K = IdleEventKind;
using S = IdleState;

struct TickCase {
  const char* name;
  Start start;
  Readings readings;
  S want_state;
  std::vector<Ev> want_events;
  std::optional<std::string> want_preempt_reason = std::nullopt;
};

TEST(IdleMachineTick, FollowsTheTransitionTable) {
  const TickCase cases[] = {
      // No task.
      {"new, away", {}, kAway, S::Idle, {{K::BecameIdle}}},
      {"new, present", {}, kPresent, S::Active, {}},
      {"new, on battery", {}, kBattery, S::Gated, {{K::GatedEntered}}},
      {"new, busy", {}, kFullscreen, S::Active, {}},
      {"idle, present", {.state = S::Idle}, kPresent, S::Active, {{K::BecameActive}}},
      {"idle, away stays silent", {.state = S::Idle}, kAway, S::Idle, {}},
      {"idle, full screen", {.state = S::Idle}, kFullscreen, S::Active, {{K::BecameActive}}},
      {"idle, cpu at threshold", {.state = S::Idle}, {.cpu = 90.0f}, S::Active, {{K::BecameActive}}},
      {"idle, cpu below threshold", {.state = S::Idle}, {.cpu = 89.9f}, S::Idle, {}},
      {"idle, gpu at threshold", {.state = S::Idle}, {.gpu = 60.0f}, S::Active, {{K::BecameActive}}},
      {"idle, gpu below threshold", {.state = S::Idle}, {.gpu = 59.9f}, S::Idle, {}},
      {"idle, cpu NaN", {.state = S::Idle}, {.cpu = kNaN}, S::Idle, {}},
      {"idle, gpu NaN", {.state = S::Idle}, {.gpu = kNaN}, S::Idle, {}},
      {"idle, on battery", {.state = S::Idle}, kBattery, S::Gated, {{K::GatedEntered}}},
      {"battery beats presence", {.state = S::Idle}, {.idle_secs = 1, .battery = true}, S::Gated,
       {{K::GatedEntered}}},
      {"gated, away", {.state = S::Gated}, kAway, S::Idle, {{K::GatedExited}, {K::BecameIdle}}},
      {"gated, present", {.state = S::Gated}, kPresent, S::Active,
       {{K::GatedExited}, {K::BecameActive}}},
      {"gated, still on battery", {.state = S::Gated}, kBattery, S::Gated, {}},
      {"input just under the idle minutes", {.state = S::Idle}, {.idle_secs = 299}, S::Active,
       {{K::BecameActive}}},
      {"input exactly the idle minutes ago", {}, {.idle_secs = 300}, S::Idle, {{K::BecameIdle}}},
      {"idle minutes 0: never present", {.idle_minutes = 0}, {.idle_secs = 0}, S::Idle,
       {{K::BecameIdle}}},
      {"idle minutes overflowing the threshold", {.state = S::Idle, .idle_minutes = UINT64_MAX / 60 + 1},
       {.idle_secs = UINT64_MAX - 1}, S::Active, {{K::BecameActive}}},

      // A task runs.
      {"task, away", {.state = S::Working, .task_id = "t1"}, kAway, S::Working, {}},
      {"task, present", {.state = S::Working, .task_id = "t1"}, kPresent, S::Yield,
       {{K::YieldRequested, "t1", kYield}}},
      {"task, busy", {.state = S::Working, .task_id = "t1"}, {.cpu = 95.0f}, S::Preempting,
       {{K::Preempted, "t1", kPreempt}}, kPreempt},
      {"task, busy and present: busy wins", {.state = S::Working, .task_id = "t1"},
       {.idle_secs = 1, .fullscreen = true}, S::Preempting, {{K::Preempted, "t1", kPreempt}}, kPreempt},
      {"task, battery is not read", {.state = S::Working, .task_id = "t1"}, kBattery, S::Working, {}},
      {"task present twice: no second request",
       {.state = S::Yield, .task_id = "t1", .yield_pending = true}, kPresent, S::Yield, {}},
      {"busy after a yield request: reason only",
       {.state = S::Yield, .task_id = "t1", .yield_pending = true}, kFullscreen, S::Preempting, {},
       kPreempt},
      {"preempting, load gone", {.state = S::Preempting, .task_id = "t1", .yield_pending = true},
       kAway, S::Working, {{K::Resumed}}},
      {"yield, owner gone", {.state = S::Yield, .task_id = "t1", .yield_pending = true}, kAway,
       S::Working, {{K::Resumed}}},
      {"task started during a cooldown ignores it",
       {.state = S::Working, .task_id = "t2", .yield_completed_ago = 1s}, kAway, S::Working, {}},

      // After a task that gave way.
      {"cooling holds yield on battery and with the owner present",
       {.state = S::Yield, .yield_completed_ago = 10s}, {.idle_secs = 1, .battery = true}, S::Yield, {}},
      {"cooling just before its end", {.state = S::Yield, .yield_completed_ago = 29'999ms}, kAway,
       S::Yield, {}},
      {"cooldown over", {.state = S::Yield, .yield_completed_ago = 30s}, kAway, S::Idle,
       {{K::BecameIdle}, {K::Resumed}}},
      {"cooldown over, on battery", {.state = S::Yield, .yield_completed_ago = 30s}, kBattery,
       S::Gated, {{K::GatedEntered}}},
      {"cooldown over, owner present", {.state = S::Yield, .yield_completed_ago = 31s}, kPresent,
       S::Active, {{K::BecameActive}}},
      {"clock went back: still cooling", {.state = S::Yield, .yield_completed_ago = -5s}, kAway,
       S::Yield, {}},
      {"cooling applies only in yield", {.state = S::Active, .yield_completed_ago = 1s}, kAway,
       S::Idle, {{K::BecameIdle}}},
      {"preempting without task leaves for idle", {.state = S::Preempting}, kAway, S::Idle,
       {{K::BecameIdle}, {K::Resumed}}},

      // Assume idle: never present, never busy.
      {"assume idle, task under full load",
       {.state = S::Working, .task_id = "t1", .assume_idle = true},
       {.idle_secs = 0, .cpu = 100.0f, .gpu = 100.0f, .fullscreen = true}, S::Working, {}},
      {"assume idle, owner present", {.assume_idle = true}, {.idle_secs = 0, .cpu = 100.0f},
       S::Idle, {{K::BecameIdle}}},
      {"assume idle, on battery", {.assume_idle = true}, kBattery, S::Gated, {{K::GatedEntered}}},
      {"assume idle, cooling", {.state = S::Yield, .yield_completed_ago = 1s, .assume_idle = true},
       kAway, S::Yield, {}},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>(kNow);
    IdleMachine machine = make_machine(c.start, clock);
    FakeSignals signals(c.readings);
    auto events = machine.tick(signals);
    EXPECT_EQ(machine.state, c.want_state) << c.name;
    expect_events(events, c.want_events, kNow, c.name);
    EXPECT_TRUE(machine.events.empty()) << c.name;
    EXPECT_EQ(machine.last_idle_secs, c.readings.idle_secs) << c.name;
    EXPECT_EQ(machine.task_id, c.start.task_id) << c.name;
    EXPECT_EQ(machine.preempt_reason, c.want_preempt_reason ? c.want_preempt_reason : c.start.preempt_reason)
        << c.name;
  }
}

TEST(IdleMachineTick, ReadsOnlyWhatTheRowsNeed) {
  struct Case {
    const char* name;
    Start start;
    bool load_read;
    bool battery_read;
  };
  const Case cases[] = {
      {"no task", {}, true, true},
      {"task", {.state = S::Working, .task_id = "t1"}, true, false},
      {"cooling", {.state = S::Yield, .yield_completed_ago = 1s}, true, false},
      {"assume idle", {.assume_idle = true}, false, true},
      {"assume idle with task", {.task_id = "t1", .assume_idle = true}, false, false},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>(kNow);
    IdleMachine machine = make_machine(c.start, clock);
    FakeSignals signals;
    machine.tick(signals);
    EXPECT_EQ(signals.load_reads > 0, c.load_read) << c.name;
    EXPECT_EQ(signals.battery_reads > 0, c.battery_read) << c.name;
  }
}

struct FinishCase {
  const char* name;
  Start start;
  S want_state;
  std::vector<Ev> want_events;
  bool want_cooldown;
};

TEST(IdleMachineTaskFinished, YieldsOnlyAfterARequest) {
  const FinishCase cases[] = {
      {"no request", {.state = S::Working, .task_id = "t1"}, S::Active, {}, false},
      {"yield requested", {.state = S::Yield, .task_id = "t1", .yield_pending = true}, S::Yield,
       {{K::YieldCompleted, "t1", std::nullopt}}, true},
      {"preempted", {.state = S::Preempting, .task_id = "t1", .yield_pending = true, .preempt_reason = kPreempt},
       S::Yield, {{K::YieldCompleted, "t1", kPreempt}}, true},
      {"asked to yield, back to working", {.state = S::Working, .task_id = "t1", .yield_pending = true},
       S::Yield, {{K::YieldCompleted, "t1", std::nullopt}}, true},
      {"in yield without a request", {.state = S::Yield, .task_id = "t1"}, S::Yield,
       {{K::YieldCompleted, "t1", std::nullopt}}, true},
      {"no task at all", {.state = S::Idle}, S::Active, {}, false},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>(kNow);
    IdleMachine machine = make_machine(c.start, clock);
    auto events = machine.task_finished();
    EXPECT_EQ(machine.state, c.want_state) << c.name;
    expect_events(events, c.want_events, kNow, c.name);
    EXPECT_FALSE(machine.task_id) << c.name;
    EXPECT_FALSE(machine.yield_pending) << c.name;
    EXPECT_FALSE(machine.preempt_reason) << c.name;
    EXPECT_EQ(machine.yield_completed_at.has_value(), c.want_cooldown) << c.name;
    if (c.want_cooldown) {
      EXPECT_EQ(*machine.yield_completed_at, kNow) << c.name;
    }
  }
}

TEST(IdleMachineTaskStarted, GoesToWorkingSilentlyFromEveryState) {
  for (S from : {S::Idle, S::Working, S::Gated, S::Yield, S::Preempting, S::Active}) {
    auto clock = std::make_shared<FakeClock>(kNow);
    IdleMachine machine = make_machine(
        {.state = from, .task_id = "old", .yield_pending = true, .preempt_reason = kPreempt,
         .yield_completed_ago = 5s},
        clock);
    machine.events.push_back({.task_id = std::nullopt, .detail = std::nullopt, .at = kNow,
                              .kind = K::BecameIdle});
    machine.task_started("t2");
    std::string name(idle_state_text(from));
    EXPECT_EQ(machine.state, S::Working) << name;
    EXPECT_EQ(machine.task_id, "t2") << name;
    EXPECT_FALSE(machine.yield_pending) << name;
    EXPECT_FALSE(machine.preempt_reason) << name;
    EXPECT_EQ(machine.yield_completed_at, kNow - 5s) << name;
    EXPECT_EQ(machine.events.size(), 1u) << name;
  }
}

TEST(IdleMachineSetFacility, EmitsOnEveryFlipOfTheOneFlag) {
  struct Step {
    const char* detail;
    bool up;
    std::vector<Ev> want;
  };
  const Step steps[] = {
      {"comfyui", false, {}},
      {"comfyui", true, {{K::FacilityUp, std::nullopt, "comfyui"}}},
      {"llama_cpp", true, {}},
      {"ollama", false, {{K::FacilityDown, std::nullopt, "ollama"}}},
      {"comfyui", true, {{K::FacilityUp, std::nullopt, "comfyui"}}},
  };
  auto clock = std::make_shared<FakeClock>(kNow);
  IdleMachine machine{.clock = clock};
  for (const auto& step : steps) {
    auto events = machine.set_facility(step.detail, step.up);
    std::string name = std::string(step.detail) + (step.up ? " up" : " down");
    expect_events(events, step.want, kNow, name);
    EXPECT_EQ(machine.facility_reachable, step.up) << name;
    EXPECT_EQ(machine.state, S::Active) << name;
  }
}

TEST(IdleMachineSetFacility, LeavesPendingEventsWhenNothingChanged) {
  IdleMachine machine;
  machine.events.push_back({.task_id = std::nullopt, .detail = std::nullopt, .at = kNow,
                            .kind = K::BecameIdle});
  EXPECT_TRUE(machine.set_facility("comfyui", false).empty());
  EXPECT_EQ(machine.events.size(), 1u);
  EXPECT_EQ(machine.set_facility("comfyui", true).size(), 2u);
  EXPECT_TRUE(machine.events.empty());
}

// Whole stories, one operation a step, with the clock moving between steps.
struct Step {
  enum Op { Tick, Start, Finish } op;
  SystemTime::duration at;  // since kNow
  Readings readings = {};
  S want_state;
  std::vector<Ev> want_events;
};

void run_story(const char* name, const std::vector<Step>& steps) {
  auto clock = std::make_shared<FakeClock>(kNow);
  IdleMachine machine{.clock = clock};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    clock->set(kNow + step.at);
    std::string label = std::string(name) + " step " + std::to_string(i);
    std::vector<IdleEvent> events;
    switch (step.op) {
      case Step::Tick: events = machine.tick(FakeSignals(step.readings)); break;
      case Step::Start: machine.task_started("t1"); break;
      case Step::Finish: events = machine.task_finished(); break;
    }
    EXPECT_EQ(machine.state, step.want_state) << label;
    expect_events(events, step.want_events, kNow + step.at, label);
  }
}

TEST(IdleMachineStory, YieldThenPreemptThenCooldown) {
  run_story("yield first",
            {
                {Step::Tick, 0s, kAway, S::Idle, {{K::BecameIdle}}},
                {Step::Start, 1s, {}, S::Working, {}},
                {Step::Tick, 2s, kPresent, S::Yield, {{K::YieldRequested, "t1", kYield}}},
                {Step::Tick, 3s, kPresent, S::Yield, {}},
                {Step::Tick, 4s, kFullscreen, S::Preempting, {}},
                {Step::Tick, 5s, kAway, S::Working, {{K::Resumed}}},
                {Step::Finish, 6s, {}, S::Yield, {{K::YieldCompleted, "t1", kPreempt}}},
                {Step::Tick, 35s, {.idle_secs = 1, .battery = true}, S::Yield, {}},
                {Step::Tick, 36s, kBattery, S::Gated, {{K::GatedEntered}}},
                {Step::Tick, 37s, kPresent, S::Active, {{K::GatedExited}, {K::BecameActive}}},
            });
}

TEST(IdleMachineStory, PreemptAtFirstRequestThenIdle) {
  run_story("preempt first",
            {
                {Step::Start, 0s, {}, S::Working, {}},
                {Step::Tick, 1s, {.cpu = 99.0f}, S::Preempting, {{K::Preempted, "t1", kPreempt}}},
                {Step::Tick, 2s, kPresent, S::Yield, {}},
                {Step::Finish, 3s, {}, S::Yield, {{K::YieldCompleted, "t1", kPreempt}}},
                {Step::Tick, 32s, kAway, S::Yield, {}},
                {Step::Tick, 33s, kAway, S::Idle, {{K::BecameIdle}, {K::Resumed}}},
            });
}

TEST(IdleMachineStory, TaskWithoutRequestEndsActive) {
  run_story("plain task",
            {
                {Step::Start, 0s, {}, S::Working, {}},
                {Step::Tick, 1s, kAway, S::Working, {}},
                {Step::Finish, 2s, {}, S::Active, {}},
                {Step::Tick, 3s, kAway, S::Idle, {{K::BecameIdle}}},
            });
}

TEST(IdleConfigFromEnv, AssumeIdleOnlyForTrueOrOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  const Case cases[] = {
      {nullptr, false}, {"1", true},    {"true", true},   {"", false},    {"TRUE", false},
      {"True", false},  {"yes", false}, {" 1 ", false},   {"0", false},   {"\xff", false},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("OSTREL_ASSUME_IDLE", c.value);
    IdleConfig config = IdleConfig::from_env();
    std::string name = c.value ? std::string("\"") + c.value + "\"" : "unset";
    EXPECT_EQ(config.assume_idle, c.want) << name;
    EXPECT_EQ(config.cooldown, 30s) << name;
    EXPECT_EQ(config.idle_minutes, 5u) << name;
    EXPECT_EQ(config.gpu_busy_pct, 60.0f) << name;
    EXPECT_EQ(config.cpu_busy_pct, 90.0f) << name;
  }
}

}  // namespace
}  // namespace ostrel
