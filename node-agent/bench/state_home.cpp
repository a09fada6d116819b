#include "bench/state_home.hpp"

#include "base/env.hpp"

namespace ostrel {

std::filesystem::path state_home() {
  if (auto home = env_text("OSTREL_HOME")) return std::filesystem::path(*home);
  if (auto home = env_text("HOME")) return std::filesystem::path(*home) / ".ostrel";
  return std::filesystem::path(".") / ".ostrel";
}

std::filesystem::path bench_history_path() { return state_home() / "bench_history.json"; }

}  // namespace ostrel
