/*
 * Pins what OutcomeBuilder puts into a shard's outcome: rounding, time stamps, defaults, and the
 * status and error that stop flags lead to. Each test builds from a ShardStart, which pairs a
 * wall-clock time for the reported stamp with a ShardClock time for measuring and carries the
 * reproducibility data. The metrics JSON is checked beside the outcome, since a value that was not
 * set must be missing there as a key.
 */
#include "runtime/outcome.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace ostrel {
namespace {

TEST(OutcomeBuilder, RoundsAndStampsBothTimes) {
  // 1767225600123 ms after the epoch is 2026-01-01T00:00:00.123Z, so the stamp expected below also
  // shows that the milliseconds are kept.
  ShardStart start{SystemTime{} + std::chrono::milliseconds(1767225600123), ShardClock::now(),
                   Reproducibility{1, {}, "d"}};
  auto outcome = OutcomeBuilder(start).status(ShardStatus::Succeeded).gpu_seconds(12.345).cold_start_s(3.14159).build();
  EXPECT_EQ(outcome.status, ShardStatus::Succeeded);
  EXPECT_EQ(outcome.gpu_seconds, 12.35);
  EXPECT_EQ(outcome.metrics.cold_start_s, 3.14);
  EXPECT_EQ(outcome.metrics.started_at, "2026-01-01T00:00:00.123Z");
  EXPECT_EQ(outcome.reproducibility, start.reproducibility);
  ASSERT_TRUE(outcome.metrics.finished_at.has_value());
  // The end time comes from the real clock, so its form is pinned by length:
  // YYYY-MM-DDTHH:MM:SS.mmmZ has 24 characters.
  EXPECT_EQ(outcome.metrics.finished_at->size(), 24u);
  EXPECT_EQ(to_compact(outcome_metrics_json(outcome)),
            R"({"cold_start_s":3.14,"finished_at":")" + *outcome.metrics.finished_at +
                R"(","started_at":"2026-01-01T00:00:00.123Z"})");
}

TEST(OutcomeBuilder, WhatIsNotSetStaysOut) {
  ShardStart start = ShardStart::now({});
  auto outcome = OutcomeBuilder(start).build();
  // Failed is the starting status, so a path that sets none cannot report success.
  EXPECT_EQ(outcome.status, ShardStatus::Failed);
  EXPECT_FALSE(outcome.error.has_value());
  EXPECT_TRUE(outcome.artifacts.empty());
  EXPECT_EQ(outcome.gpu_seconds, 0.0);
  auto metrics = outcome_metrics_json(outcome);
  EXPECT_FALSE(metrics.contains("peak_vram_mb") || metrics.contains("cold_start_s")) << to_compact(metrics);
}

TEST(OutcomeBuilder, GpuSecondsSinceStartCountFromTheShardsStart) {
  // The ShardClock time alone is moved back by 5 s. A result of 5 or more shows that it is the
  // clock being measured, and the upper bound catches a wrong unit: 5 s in milliseconds would be
  // 5000.
  ShardStart start{std::chrono::system_clock::now(), ShardClock::now() - std::chrono::seconds(5), {}};
  auto outcome = OutcomeBuilder(start).gpu_seconds_since_start().build();
  EXPECT_GE(outcome.gpu_seconds, 5.0);
  EXPECT_LT(outcome.gpu_seconds, 3600.0);
}

TEST(OutcomeBuilder, StoppedByTheShardsStop) {
  struct Case {
    const char* name;
    bool cancel;
    bool preempt;
    std::optional<std::string> detail;
    ShardStatus status;
    std::optional<TaskError> error;
  };
  const auto preempted = TaskError::from_kind(TaskErrorKind::PreemptedByHost);
  const Case cases[] = {
      {"cancelled", true, false, std::nullopt, ShardStatus::Cancelled, std::nullopt},
      {"cancelled: a detail is dropped", true, false, "where", ShardStatus::Cancelled, std::nullopt},
      {"preempted", false, true, std::nullopt, ShardStatus::Preempted, preempted},
      {"preempted with the step's detail", false, true, "where", ShardStatus::Preempted,
       TaskError::from_kind(TaskErrorKind::PreemptedByHost).with_detail("where")},
      {"both: preemption wins", true, true, std::nullopt, ShardStatus::Preempted, preempted},
  };
  ShardStart start = ShardStart::now(Reproducibility{1, {}, "d"});
  for (const auto& c : cases) {
    CancelFlags flags;
    if (c.cancel) flags.cancel();
    if (c.preempt) flags.preempt();
    // stopped_by sets status and error together; the stamps and the reproducibility data must
    // survive it.
    auto outcome = OutcomeBuilder(start).stopped_by(flags, c.detail).gpu_seconds_since_start().build();
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_TRUE(outcome.artifacts.empty()) << c.name;
    EXPECT_EQ(outcome.reproducibility, (Reproducibility{1, {}, "d"})) << c.name;
    auto metrics = outcome_metrics_json(outcome);
    EXPECT_TRUE(metrics.contains("started_at") && metrics.contains("finished_at")) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
