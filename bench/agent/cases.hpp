#pragma once
// The cases of agent_bench. Each starts the agent program at the path afresh, prints its
// figures and the machine's load average, and throws when the agent fails it (exits, drops
// the connection).

#include <filesystem>

namespace ostrel::bench {

void bench_idle(const std::filesystem::path& agent);
void bench_latency(const std::filesystem::path& agent);
void bench_burst(const std::filesystem::path& agent);
void bench_burst1000(const std::filesystem::path& agent);
void bench_flood(const std::filesystem::path& agent);
void bench_flood_quiet(const std::filesystem::path& agent);
void bench_monitor(const std::filesystem::path& agent);
void bench_comfy_handover(const std::filesystem::path& agent);

}  // namespace ostrel::bench
