#include "idle/state.hpp"

namespace ostrel {

std::string_view idle_state_text(IdleState state) {
  switch (state) {
    case IdleState::Idle: return "idle";
    case IdleState::Working: return "working";
    case IdleState::Gated: return "gated";
    case IdleState::Yield: return "yield";
    case IdleState::Preempting: return "preempting";
    case IdleState::Active: return "gated";
  }
  return "gated";
}

std::string_view idle_event_kind_text(IdleEventKind kind) {
  switch (kind) {
    case IdleEventKind::BecameIdle: return "became_idle";
    case IdleEventKind::BecameActive: return "became_active";
    case IdleEventKind::YieldRequested: return "yield_requested";
    case IdleEventKind::YieldCompleted: return "yield_completed";
    case IdleEventKind::Preempted: return "preempted";
    case IdleEventKind::Resumed: return "resumed";
    case IdleEventKind::GatedEntered: return "gated_entered";
    case IdleEventKind::GatedExited: return "gated_exited";
    case IdleEventKind::FacilityDown: return "facility_down";
    case IdleEventKind::FacilityUp: return "facility_up";
  }
  return "";
}

Json IdleEvent::to_json() const {
  Json out = Json::object();
  out["at"] = format_rfc3339(at);
  if (detail) out["detail"] = *detail;
  out["kind"] = std::string(idle_event_kind_text(kind));
  if (task_id) out["task_id"] = *task_id;
  return out;
}

}  // namespace ostrel
