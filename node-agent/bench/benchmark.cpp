#include "bench/benchmark.hpp"

#include "base/numeric.hpp"

namespace ostrel {

Json Benchmark::serialize() const {
  Json out = Json::object();
  if (fp16_tflops) out["fp16_tflops"] = *fp16_tflops;
  if (vram_bandwidth_gbps) out["vram_bandwidth_gbps"] = *vram_bandwidth_gbps;
  if (sd15_512_seconds) out["sd15_512_seconds"] = *sd15_512_seconds;
  if (llm_decode_tps) out["llm_decode_tps"] = *llm_decode_tps;
  out["measured_at"] = measured_at;
  out["source"] = source;
  return out;
}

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
