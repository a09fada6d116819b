#pragma once
// The start-up micro-benchmark: a single-precision matrix-multiply rate and a memory-read
// rate, each measured within a time budget. It blocks its caller for about the two budgets.

#include <chrono>
#include <cstdint>
#include <span>

namespace ostrel {

// The defaults are what the agent passes at start-up.
struct BenchConfig {
  std::chrono::milliseconds compute_time{300};  // budget of the matrix passes
  std::chrono::milliseconds mem_time{200};      // budget of the memory passes
  std::uint64_t matrix_n = 256;                 // matrix order; below 8 counts as 8
  std::uint64_t mem_bytes = 256ull << 20;       // buffer size; below 1 MiB counts as 1 MiB
  std::uint32_t max_iters = 64;                 // most matrix passes
};

struct BenchResult {
  double gflops = 0.0;  // matrix-multiply rate, GFLOP/s
  double gbps = 0.0;    // memory-read rate, 10^9 bytes per second
  std::uint64_t matrix_n = 0;  // the order actually used
};

BenchResult run_bench(const BenchConfig& config);

// One multiply pass c += a × b with a all 1.0 and b all 0.5, both n × n and allocated anew
// for the pass; c (n × n, row-major) is never cleared between passes. Answers the sum of c.
float matmul_pass(std::uint64_t n, std::span<float> c);

// One read pass: the wrapping sum of the words.
std::uint64_t memory_pass(std::span<const std::uint64_t> words);

// The order the matrix passes use and the bytes the memory passes read.
std::uint64_t bench_matrix_order(std::uint64_t matrix_n);
std::uint64_t bench_memory_bytes(std::uint64_t mem_bytes);  // at least 1 MiB, a multiple of 8

struct TimedPasses {
  std::uint64_t passes = 0;
  double seconds = 0.0;  // from before the first pass to after the last
};

// One pass, then more while less than the budget has gone by and fewer than max_passes ran.
// The budget is tested only between passes: a pass that overruns it still completes.
template <class Pass>
TimedPasses run_passes(std::chrono::nanoseconds budget, std::uint64_t max_passes, Pass&& pass) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  TimedPasses run;
  do {
    pass();
    ++run.passes;
  } while (Clock::now() - start < budget && run.passes < max_passes);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

}  // namespace ostrel
