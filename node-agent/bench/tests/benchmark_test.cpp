/*
 * Checks how build_benchmark turns a raw measurement, an optional history and an optional LLM rate
 * into a Benchmark, and how that value serialises. The first test compares whole structs from a
 * table of cases; the second compares the exact compact JSON text, which also fixes the member
 * order.
 */
#include "bench/benchmark.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Builds a history with one sample per given duration; the timestamp is the same for each, so only
// the seconds differ.
History history_of(std::initializer_list<double> seconds) {
  History history;
  for (double s : seconds) history.sd15_512_samples.push_back({.seconds = s, .at = "2026-01-01T00:00:00.000Z"});
  return history;
}

TEST(BuildBenchmark, RoundsHalvesAwayFromZeroAndLeavesAbsentFiguresOut) {
  struct Case {
    const char* name;
    BenchResult result;
    std::optional<History> history;
    std::optional<double> llm;
    Benchmark want;
  };
  // Expected values show the scaling: 2500.5 gflops is 2.5005 tflops, kept to three decimals as
  // 2.501. Bandwidth and LLM rate keep one decimal (12.25 gives 12.3, -0.25 gives -0.3), seconds
  // two (1.125 gives 1.13). An empty History yields no seconds, just like a missing one.
  const Case cases[] = {
      {"measurement only", {.gflops = 2500.5, .gbps = 12.25, .matrix_n = 256}, std::nullopt, std::nullopt,
       {.fp16_tflops = 2.501, .vram_bandwidth_gbps = 12.3, .sd15_512_seconds = std::nullopt,
        .llm_decode_tps = std::nullopt, .measured_at = "T", .source = "startup"}},
      {"empty history", {.gflops = 1.0, .gbps = 0.04, .matrix_n = 8}, History{}, std::nullopt,
       {.fp16_tflops = 0.001, .vram_bandwidth_gbps = 0.0, .sd15_512_seconds = std::nullopt,
        .llm_decode_tps = std::nullopt, .measured_at = "T", .source = "startup"}},
      {"history and LLM rate", {.gflops = 123.4, .gbps = 20.0, .matrix_n = 256}, history_of({1.125}), 0.25,
       {.fp16_tflops = 0.123, .vram_bandwidth_gbps = 20.0, .sd15_512_seconds = 1.13,
        .llm_decode_tps = 0.3, .measured_at = "T", .source = "startup"}},
      {"negative half", {.gflops = 0.0, .gbps = 0.0, .matrix_n = 8}, std::nullopt, -0.25,
       {.fp16_tflops = 0.0, .vram_bandwidth_gbps = 0.0, .sd15_512_seconds = std::nullopt,
        .llm_decode_tps = -0.3, .measured_at = "T", .source = "startup"}},
  };
  for (const auto& c : cases) {
    Benchmark got = build_benchmark(c.result, "T", "startup", c.history, c.llm);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.serialize().dump();
  }
}

TEST(BuildBenchmark, SerialisesWithoutAbsentMembers) {
  Benchmark got = build_benchmark({.gflops = 1000.0, .gbps = 1.0, .matrix_n = 8}, "2026-01-01T00:00:00.000Z",
                                  "startup", std::nullopt, std::nullopt);
  // Neither the SD figure nor the LLM rate was given, so their keys must be missing altogether,
  // not present as null.
  EXPECT_EQ(to_compact(got.serialize()),
            R"({"fp16_tflops":1.0,"measured_at":"2026-01-01T00:00:00.000Z","source":"startup",)"
            R"("vram_bandwidth_gbps":1.0})");
}

}  // namespace
}  // namespace ostrel
