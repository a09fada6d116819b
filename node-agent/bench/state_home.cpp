/*
 * Picks the state folder from the environment on each call and derives the history file's path
 * from it, so both always agree.
 */
#include "bench/state_home.hpp"

#include "base/env.hpp"
#include "base/files.hpp"

namespace ostrel {

std::filesystem::path state_home() {
  if (auto home = env_text("OSTREL_HOME")) return path_from_utf8(*home);
  if (auto home = user_home()) return *home / ".ostrel";
  return std::filesystem::path(".") / ".ostrel";
}

std::filesystem::path bench_history_path() { return state_home() / "bench_history.json"; }

}  // namespace ostrel
