#pragma once
// The idle state machine: from a few host readings it decides whether this machine takes hub
// work, whether a running task must give way to its owner, and what the hub is told about it.
// Pure logic: it reads the host only through IdleSignals and the time only through its Clock.
// It has no lock of its own; its owner keeps it behind one and makes every call under it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "idle/clock.hpp"
#include "idle/state.hpp"

namespace ostrel {

struct IdleConfig {
  // While no task runs, the state stays yield this long after a yielded or preempted task ended.
  std::chrono::milliseconds cooldown{30'000};
  // The owner counts as present while the seconds since the last input are below this × 60.
  std::uint64_t idle_minutes = 5;
  float gpu_busy_pct = 60.0f;  // GPU use at or above it makes the machine busy
  float cpu_busy_pct = 90.0f;  // CPU use at or above it makes the machine busy
  // The owner is never present and the machine never busy; full screen, GPU and CPU go unread.
  bool assume_idle = false;

  // The defaults, with assume_idle set exactly when OSTREL_ASSUME_IDLE is "true" or "1".
  static IdleConfig from_env();
};

// What the machine reads of the host. Implementations only hand out what they last measured;
// the machine never makes them sample.
class IdleSignals {
 public:
  virtual ~IdleSignals() = default;
  virtual std::uint64_t seconds_since_user_input() const = 0;
  virtual float cpu_pct() const = 0;
  virtual std::optional<float> gpu_pct() const = 0;  // nothing when not measured
  virtual bool on_battery() const = 0;
  virtual bool is_fullscreen_app() const = 0;
};

inline constexpr const char* kPreemptReason = "全屏/高 GPU/高 CPU 占用";
inline constexpr const char* kYieldReason = "检测到用户输入";

// A plain record, built field by field in its start state:
//   IdleMachine machine{.config = config, .clock = clock};
// Every operation that produces events hands over all pending ones and leaves the list empty.
struct IdleMachine {
  std::vector<IdleEvent> events{};            // waiting to be handed over, oldest first
  std::optional<std::string> task_id{};       // the one task the machine tracks
  std::optional<std::string> preempt_reason{};  // why the running task was asked to stop
  IdleConfig config{};
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  std::uint64_t last_idle_secs = 0;  // the input idle reading taken at the last tick
  std::optional<SystemTime> yield_completed_at{};  // start of the cooldown
  bool yield_pending = false;       // a yield or preempt was requested for the current task
  bool facility_reachable = false;  // the last flag given to set_facility; nothing else reads it
  IdleState state = IdleState::Active;

  // One decision step from the signals' current readings.
  std::vector<IdleEvent> tick(const IdleSignals& signals);

  // Any state goes to working, silently; the pending events and the cooldown stay as they are.
  void task_started(std::string id);

  // The tracked task ended: to yield with yield_completed when it had been asked to give way,
  // else silently to active.
  std::vector<IdleEvent> task_finished();

  // One flag serves every facility: each change of it emits facility_up or facility_down.
  std::vector<IdleEvent> set_facility(std::string detail, bool up);

  // The first request for a task emits preempted or yield_requested; later ones only replace
  // the preempt reason.
  void request_yield(bool preempt, std::string reason);

 private:
  std::vector<IdleEvent> take_events();
  bool user_present(const IdleSignals& signals) const;
  bool machine_busy(const IdleSignals& signals) const;
  bool cooling(SystemTime now) const;
  IdleState next_state(const IdleSignals& signals, SystemTime now);
  void enter(IdleState next, SystemTime now);
};

}  // namespace ostrel
