#pragma once
// The start-up measurement record that the hello carries.

#include <optional>
#include <string>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "state/bench_history.hpp"
#include "bench/measure.hpp"

namespace ostrel {

struct Benchmark {
  std::optional<double> fp16_tflops;
  std::optional<double> vram_bandwidth_gbps;
  std::optional<double> sd15_512_seconds;
  std::optional<double> llm_decode_tps;
  std::string measured_at;
  std::string source;

  static const FieldTable<Benchmark>& fields();
  Json serialize() const;

  bool operator==(const Benchmark&) const = default;
};

// The hello's record from one measurement and the two histories, each figure rounded halves
// away from zero. The keys keep their historical names: fp16_tflops holds the single-precision
// CPU rate in TFLOP/s (three decimals), vram_bandwidth_gbps the main-memory rate (one
// decimal). sd15_512_seconds is the history's median, absent without samples; llm_decode_tps
// the given rate to one decimal.
Benchmark build_benchmark(const BenchResult& result, std::string measured_at, std::string source,
                          const std::optional<History>& history, std::optional<double> llm_decode_tps);

}  // namespace ostrel
