#include "idle/machine.hpp"

#include <limits>
#include <utility>

#include "base/env.hpp"

namespace ostrel {

IdleConfig IdleConfig::from_env() {
  IdleConfig config;
  auto value = env_text("OSTREL_ASSUME_IDLE");
  config.assume_idle = value && (*value == "true" || *value == "1");
  return config;
}

std::vector<IdleEvent> IdleMachine::tick(const IdleSignals& signals) {
  last_idle_secs = signals.seconds_since_user_input();
  SystemTime now = clock->now();
  enter(next_state(signals, now), now);
  return take_events();
}

void IdleMachine::task_started(std::string id) {
  task_id = std::move(id);
  yield_pending = false;
  preempt_reason.reset();
  state = IdleState::Working;
}

std::vector<IdleEvent> IdleMachine::task_finished() {
  SystemTime now = clock->now();
  std::optional<std::string> finished = std::exchange(task_id, std::nullopt);
  bool gave_way = yield_pending || state == IdleState::Yield || state == IdleState::Preempting;
  yield_pending = false;
  if (gave_way) {
    yield_completed_at = now;
    events.push_back({.task_id = std::move(finished),
                      .detail = std::exchange(preempt_reason, std::nullopt),
                      .at = now,
                      .kind = IdleEventKind::YieldCompleted});
    state = IdleState::Yield;
  } else {
    preempt_reason.reset();
    state = IdleState::Active;
  }
  return take_events();
}

std::vector<IdleEvent> IdleMachine::set_facility(std::string detail, bool up) {
  if (up == facility_reachable) return {};
  facility_reachable = up;
  events.push_back({.task_id = std::nullopt,
                    .detail = std::move(detail),
                    .at = clock->now(),
                    .kind = up ? IdleEventKind::FacilityUp : IdleEventKind::FacilityDown});
  return take_events();
}

void IdleMachine::request_yield(bool preempt, std::string reason) {
  if (yield_pending) {
    if (preempt) preempt_reason = std::move(reason);
    return;
  }
  yield_pending = true;
  SystemTime now = clock->now();
  if (preempt) preempt_reason = reason;
  events.push_back({.task_id = task_id,
                    .detail = std::move(reason),
                    .at = now,
                    .kind = preempt ? IdleEventKind::Preempted : IdleEventKind::YieldRequested});
}

std::vector<IdleEvent> IdleMachine::take_events() { return std::exchange(events, {}); }

// Reads in a fixed order and stops at the first busy one. A NaN reading compares false, so
// it never makes the machine busy.
bool IdleMachine::machine_busy(const IdleSignals& signals) const {
  if (signals.is_fullscreen_app()) return true;
  if (auto gpu = signals.gpu_pct(); gpu && *gpu >= config.gpu_busy_pct) return true;
  return signals.cpu_pct() >= config.cpu_busy_pct;
}

bool IdleMachine::user_present(const IdleSignals& signals) const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t threshold = config.idle_minutes > kMax / 60 ? kMax : config.idle_minutes * 60;
  return signals.seconds_since_user_input() < threshold;
}

// A clock that went back before the end of the last yield counts as no time elapsed.
bool IdleMachine::cooling(SystemTime now) const {
  if (!yield_completed_at) return false;
  auto elapsed = now < *yield_completed_at ? SystemTime::duration::zero() : now - *yield_completed_at;
  return elapsed < config.cooldown;
}

IdleState IdleMachine::next_state(const IdleSignals& signals, SystemTime now) {
  bool busy = false;
  bool present = false;
  if (!config.assume_idle) {
    busy = machine_busy(signals);
    present = user_present(signals);
  }
  if (task_id) {
    if (busy) {
      request_yield(true, kPreemptReason);
      return IdleState::Preempting;
    }
    if (present) {
      request_yield(false, kYieldReason);
      return IdleState::Yield;
    }
    return IdleState::Working;
  }
  if (cooling(now) && state == IdleState::Yield) return IdleState::Yield;
  // Battery is read only here: without a task and past the cooldown.
  if (signals.on_battery()) return IdleState::Gated;
  if (busy || present) return IdleState::Active;
  return IdleState::Idle;
}

// The transition events, after whatever request_yield appended during this tick.
void IdleMachine::enter(IdleState next, SystemTime now) {
  if (next == state) return;
  IdleState old = std::exchange(state, next);
  if (old == IdleState::Gated) {
    events.push_back({.task_id = std::nullopt, .detail = std::nullopt, .at = now,
                      .kind = IdleEventKind::GatedExited});
  }
  auto announce = [&](IdleEventKind kind) {
    events.push_back({.task_id = task_id, .detail = std::nullopt, .at = now, .kind = kind});
  };
  switch (next) {
    case IdleState::Idle: announce(IdleEventKind::BecameIdle); break;
    case IdleState::Gated: announce(IdleEventKind::GatedEntered); break;
    case IdleState::Active: announce(IdleEventKind::BecameActive); break;
    case IdleState::Working:
    case IdleState::Yield:
    case IdleState::Preempting: break;
  }
  bool was_giving_way = old == IdleState::Yield || old == IdleState::Preempting;
  if (was_giving_way && (next == IdleState::Idle || next == IdleState::Working)) {
    events.push_back({.task_id = std::nullopt, .detail = std::nullopt, .at = now,
                      .kind = IdleEventKind::Resumed});
  }
}

}  // namespace ostrel
