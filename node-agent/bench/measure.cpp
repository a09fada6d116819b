#include "bench/measure.hpp"

#include <algorithm>
#include <vector>

namespace ostrel {
namespace {

constexpr std::uint64_t kMinMatrixOrder = 8;
constexpr std::uint64_t kMinMemoryBytes = 1ull << 20;
constexpr std::uint64_t kMaxMemoryPasses = 64;  // fixed; max_iters bounds only the matrix
constexpr double kMinSeconds = 1e-9;  // a clock that saw no time still gives a finite rate

double per_second(double amount, double seconds) { return amount / std::max(seconds, kMinSeconds); }

}  // namespace

std::uint64_t bench_matrix_order(std::uint64_t matrix_n) { return std::max(matrix_n, kMinMatrixOrder); }

std::uint64_t bench_memory_bytes(std::uint64_t mem_bytes) {
  return std::max(mem_bytes, kMinMemoryBytes) / 8 * 8;
}

float matmul_pass(std::uint64_t n, std::span<float> c) {
  const std::vector<float> a(n * n, 1.0f);
  const std::vector<float> b(n * n, 0.5f);
  for (std::uint64_t i = 0; i < n; ++i) {
    float* row = c.data() + i * n;
    for (std::uint64_t k = 0; k < n; ++k) {
      const float x = a[i * n + k];
      const float* b_row = b.data() + k * n;
      for (std::uint64_t j = 0; j < n; ++j) row[j] += x * b_row[j];
    }
  }
  float sum = 0.0f;
  for (float value : c) sum += value;
  return sum;
}

std::uint64_t memory_pass(std::span<const std::uint64_t> words) {
  std::uint64_t sum = 0;
  for (std::uint64_t word : words) sum += word;  // unsigned: wraps
  return sum;
}

BenchResult run_bench(const BenchConfig& config) {
  // Nothing reads the passes' sums; storing them into a volatile keeps the optimiser from
  // dropping the passes as dead code.
  volatile float matrix_sink = 0.0f;
  volatile std::uint64_t memory_sink = 0;

  const std::uint64_t n = bench_matrix_order(config.matrix_n);
  std::vector<float> c(n * n, 0.0f);
  const double flops_per_pass = 2.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n);
  TimedPasses matrix = run_passes(config.compute_time, config.max_iters,
                                  [&] { matrix_sink = matmul_pass(n, c); });

  const std::uint64_t bytes = bench_memory_bytes(config.mem_bytes);
  const std::vector<std::uint64_t> words(bytes / 8, 7);  // filled before the clock starts
  TimedPasses memory = run_passes(config.mem_time, kMaxMemoryPasses,
                                  [&] { memory_sink = memory_pass(words); });

  return BenchResult{
      .gflops = per_second(flops_per_pass * static_cast<double>(matrix.passes), matrix.seconds) / 1e9,
      .gbps = per_second(static_cast<double>(memory.passes) * static_cast<double>(bytes), memory.seconds) / 1e9,
      .matrix_n = n,
  };
}

}  // namespace ostrel
