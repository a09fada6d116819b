#pragma once
// The idle machine's states and events as plain records; heartbeats and logs carry them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"

namespace ostrel {

enum class IdleState : std::uint8_t {
  Idle = 0,
  Working = 1,
  Gated = 2,
  Yield = 3,
  Preempting = 4,
  Active = 5,
};

// What heartbeats, summaries and refusals show; active reads "gated" there too.
std::string_view idle_state_text(IdleState state);

enum class IdleEventKind : std::uint8_t {
  BecameIdle = 0,
  BecameActive = 1,
  YieldRequested = 2,
  YieldCompleted = 3,
  Preempted = 4,
  Resumed = 5,
  GatedEntered = 6,
  GatedExited = 7,
  FacilityDown = 8,
  FacilityUp = 9,
};

std::string_view idle_event_kind_text(IdleEventKind kind);

struct IdleEvent {
  std::optional<std::string> task_id{};
  std::optional<std::string> detail{};
  SystemTime at;
  IdleEventKind kind;

  // {"at", "detail"?, "kind", "task_id"?}
  Json to_json() const;

  bool operator==(const IdleEvent&) const = default;
};

}  // namespace ostrel
