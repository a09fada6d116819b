#pragma once
// The start-up measurement record that the hello carries.

#include <optional>
#include <string>

#include "base/json.hpp"

namespace ostrel {

struct Benchmark {
  std::optional<double> fp16_tflops;
  std::optional<double> vram_bandwidth_gbps;
  std::optional<double> sd15_512_seconds;
  std::optional<double> llm_decode_tps;
  std::string measured_at;
  std::string source;

  Json serialize() const;

  bool operator==(const Benchmark&) const = default;
};

}  // namespace ostrel
