#include "bench/benchmark.hpp"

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

}  // namespace ostrel
