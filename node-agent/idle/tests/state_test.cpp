#include "idle/state.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(IdleStateText, ActiveReadsGated) {
  struct Case {
    IdleState state;
    std::uint8_t value;
    const char* text;
  };
  const Case cases[] = {
      {IdleState::Idle, 0, "idle"},         {IdleState::Working, 1, "working"},
      {IdleState::Gated, 2, "gated"},       {IdleState::Yield, 3, "yield"},
      {IdleState::Preempting, 4, "preempting"}, {IdleState::Active, 5, "gated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.state), c.value) << c.text;
    EXPECT_EQ(idle_state_text(c.state), c.text) << int(c.value);
  }
}

TEST(IdleEventKindText, NamesEveryKind) {
  const char* const texts[] = {"became_idle",  "became_active",  "yield_requested", "yield_completed",
                               "preempted",    "resumed",        "gated_entered",   "gated_exited",
                               "facility_down", "facility_up"};
  for (std::uint8_t value = 0; value < 10; ++value) {
    EXPECT_EQ(idle_event_kind_text(static_cast<IdleEventKind>(value)), texts[value]) << int(value);
  }
}

TEST(IdleEventJson, OptionalMembersAreLeftOut) {
  const SystemTime at = SystemTime{} + 1'709'622'489s + 4'999'999ns;  // 2024-03-05T07:08:09.004Z
  struct Case {
    const char* name;
    IdleEvent event;
    const char* want;
  };
  const Case cases[] = {
      {"bare", {.task_id = std::nullopt, .detail = std::nullopt, .at = at, .kind = IdleEventKind::BecameIdle},
       R"({"at":"2024-03-05T07:08:09.004Z","kind":"became_idle"})"},
      {"full", {.task_id = "t1", .detail = "检测到用户输入", .at = at, .kind = IdleEventKind::YieldRequested},
       R"({"at":"2024-03-05T07:08:09.004Z","detail":"检测到用户输入","kind":"yield_requested","task_id":"t1"})"},
      {"detail only", {.task_id = std::nullopt, .detail = "comfyui", .at = at, .kind = IdleEventKind::FacilityUp},
       R"({"at":"2024-03-05T07:08:09.004Z","detail":"comfyui","kind":"facility_up"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(c.event.to_json()), c.want) << c.name;
}

}  // namespace
}  // namespace ostrel
