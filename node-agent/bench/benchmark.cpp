#include "bench/benchmark.hpp"

#include "base/numeric.hpp"

namespace ostrel {

const FieldTable<Benchmark>& Benchmark::fields() {
  static const FieldTable<Benchmark> table{
      "Benchmark",
      field<&Benchmark::fp16_tflops>("fp16_tflops"),
      field<&Benchmark::vram_bandwidth_gbps>("vram_bandwidth_gbps"),
      field<&Benchmark::sd15_512_seconds>("sd15_512_seconds"),
      field<&Benchmark::llm_decode_tps>("llm_decode_tps"),
      field<&Benchmark::measured_at>("measured_at"),
      field<&Benchmark::source>("source"),
  };
  return table;
}

Json Benchmark::serialize() const { return encode_record(*this, fields()); }

Benchmark build_benchmark(const BenchResult& result, std::string measured_at, std::string source,
                          const std::optional<History>& history, std::optional<double> llm_decode_tps) {
  Benchmark out;
  out.fp16_tflops = round_to(result.gflops / 1000.0, 3);
  out.vram_bandwidth_gbps = round_to(result.gbps, 1);
  if (history) out.sd15_512_seconds = history->median_seconds();
  if (llm_decode_tps) out.llm_decode_tps = round_to(*llm_decode_tps, 1);
  out.measured_at = std::move(measured_at);
  out.source = std::move(source);
  return out;
}

}  // namespace ostrel
