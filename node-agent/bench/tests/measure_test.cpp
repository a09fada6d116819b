/*
 * Pins the benchmark's building blocks one at a time, then runs them together. The pass loop, the
 * clamping of sizes and the two kernels are checked against exact values, since their results
 * don't depend on the machine. The full run depends on its speed, so there only the matrix order
 * is exact and the rates need just be finite and positive.
 */
#include "bench/measure.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(RunPasses, AtLeastOnePassAndNeverMoreThanTheLimit) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds budget;
    std::uint64_t max_passes;
    std::uint64_t want;
  };
  // The one-hour budgets can't run out during a test, so in those cases the pass limit alone ends
  // the loop. Zero for either bound still gives one pass.
  const Case cases[] = {
      {"zero budget runs exactly one", 0ns, 64, 1},
      {"zero limit still runs one", 1h, 0, 1},
      {"limit reached before the budget", 1h, 3, 3},
      {"limit of one", 1h, 1, 1},
  };
  for (const auto& c : cases) {
    std::uint64_t calls = 0;
    TimedPasses run = run_passes(c.budget, c.max_passes, [&] { ++calls; });
    EXPECT_EQ(run.passes, c.want) << c.name;
    // Counted by the callback itself, so a reported pass count that differs from the work really
    // done is caught.
    EXPECT_EQ(calls, c.want) << c.name;
    EXPECT_GE(run.seconds, 0.0) << c.name;
  }
}

TEST(BenchBounds, MatrixOrderAndMemorySize) {
  struct Case {
    std::uint64_t given;
    std::uint64_t want;
  };
  // Orders below 8 are raised to 8; larger ones stay as given, even when odd.
  const Case orders[] = {{0, 8}, {5, 8}, {8, 8}, {9, 9}, {256, 256}};
  for (const auto& c : orders) EXPECT_EQ(bench_matrix_order(c.given), c.want) << c.given;
  // Sizes have a floor of 1,048,576 bytes and are cut down to whole 8-byte words: 1,048,583 is 7
  // bytes past the floor and falls back to it, while 1,048,584 is exactly one word more and stays.
  const Case sizes[] = {{0, 1'048'576},
                        {1000, 1'048'576},
                        {1'048'576, 1'048'576},
                        {1'048'583, 1'048'576},
                        {1'048'584, 1'048'584},
                        {268'435'456, 268'435'456}};
  for (const auto& c : sizes) EXPECT_EQ(bench_memory_bytes(c.given), c.want) << c.given;
}

TEST(MatmulPass, AccumulatesIntoCAcrossPasses) {
  const std::uint64_t n = 8;
  std::vector<float> c(n * n, 0.0f);
  // Each cell gains n × 1.0 × 0.5 per pass.
  EXPECT_FLOAT_EQ(matmul_pass(n, c), 64 * 4.0f);
  EXPECT_FLOAT_EQ(c[0], 4.0f);
  EXPECT_FLOAT_EQ(c[n * n - 1], 4.0f);
  // The second pass adds another 4.0 to each of the 64 cells without clearing them, so the
  // returned sum doubles.
  EXPECT_FLOAT_EQ(matmul_pass(n, c), 64 * 8.0f);
}

TEST(MemoryPass, WrappingSum) {
  const std::vector<std::uint64_t> words = {7, 7, std::numeric_limits<std::uint64_t>::max()};
  // 7 + 7 + (2^64 - 1) wraps modulo 2^64 to 13.
  EXPECT_EQ(memory_pass(words), 13u);
  EXPECT_EQ(memory_pass({}), 0u);
}

TEST(RunBench, SmallRunGivesFiniteRates) {
  struct Case {
    std::uint64_t matrix_n;
    std::uint32_t max_iters;
    std::uint64_t want_n;
  };
  // The {0, 0, 8} case asks for no iterations, yet one pass still runs, so the rate has work to
  // divide by time.
  const Case cases[] = {{16, 2, 16}, {0, 0, 8}, {5, 1, 8}};
  for (const auto& c : cases) {
    BenchConfig config{.compute_time = 1ms, .mem_time = 0ms, .matrix_n = c.matrix_n, .mem_bytes = 1000,
                       .max_iters = c.max_iters};
    BenchResult result = run_bench(config);
    EXPECT_EQ(result.matrix_n, c.want_n) << c.matrix_n;
    EXPECT_TRUE(std::isfinite(result.gflops) && result.gflops > 0.0) << result.gflops;
    EXPECT_TRUE(std::isfinite(result.gbps) && result.gbps > 0.0) << result.gbps;
  }
}

}  // namespace
}  // namespace ostrel
