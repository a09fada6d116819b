// agent_bench: figures of the running agent on this machine, taken from outside the agent's
// process. It starts an ostrel-agent program (by default the one of the same build; use the
// release preset) against a hub of its own and a fake LLM server, all on 127.0.0.1, and reads
// the agent's memory, threads and sockets from /proc.
//
//   agent_bench [--agent PATH] [CASE ...]
//
//   idle            resident and private memory, threads and CPU time of a connected agent
//                   over 60 s idle, with a heartbeat every second
//   latency         task.assign to task.result of 1,000 trivial LLM shards, one after the
//                   other: median and 99th percentile, next to the raw WebSocket round trip
//                   of a message of the same size on the same loopback
//   burst           200 LLM shards assigned at once to an LLM server that takes 0.5 s per
//                   answer: wall time, peak memory and threads, every result back
//   burst1000       the same with 1,000 shards, then a minute idle: memory at +0, +10 and
//                   +60 s after the last result against the idle figure before, and the
//                   connections to the LLM server still open at +60 s
//   flood           50 frames of 10 MB of a message type the agent ignores: memory right
//                   after and a minute later against idle
//   flood_quiet     40 frames of 10 MB of that type and no shard after them: memory 10 s and
//                   a minute later against idle
//   monitor         bursts of 200 LLM shards, one after the other for 30 s: how late each of
//                   the monitor's once-a-second host samples reaches its display read
//   comfy_handover  20 pairs of ComfyUI shards: how long the second waits after the first
//                   is done with the fake ComfyUI (comfy_handover.cpp)
//
// Without a case it runs them all, one after the other.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "bench/agent/agent_rig.hpp"
#include "bench/agent/cases.hpp"
#include "tests/fixtures/fake_hub.hpp"

namespace ostrel::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLatencyShards = 1000;
constexpr std::size_t kWarmUpShards = 10;
constexpr std::size_t kBurstShards = 200;
constexpr std::size_t kBigBurstShards = 1000;
constexpr auto kIdleSpan = 60s;
constexpr auto kBurstAnswerDelay = 500ms;
constexpr std::size_t kFloodFrames = 50;
constexpr std::size_t kQuietFloodFrames = 40;
constexpr std::size_t kFloodFrameBytes = 10'000'000;
constexpr auto kMonitorIdleSpan = 5s;
constexpr auto kMonitorBurstSpan = 30s;
// After a burst or a flood: when the agent's memory is read again, seconds after its end.
const std::vector<int> kSettleOffsets_s = {0, 10, 60};

void print_machine(const std::filesystem::path& agent) {
  auto cpuinfo = read_file_text("/proc/cpuinfo").value_or("");
  auto at = cpuinfo.find("model name");
  std::string model = at == std::string::npos ? "unknown CPU"
                                              : cpuinfo.substr(cpuinfo.find(':', at) + 2,
                                                               cpuinfo.find('\n', at) - cpuinfo.find(':', at) - 2);
  fmt::print("machine: {}, {} logical CPUs; agent: {}\n\n", model, std::thread::hardware_concurrency(),
             agent.string());
}

void print_load() { fmt::print("load average (1 min) at the end: {:.2f}\n\n", load_average()); }

// One batch of LLM shards written at once, and what came back.
struct Burst {
  Memory before;
  ProcessStats before_stats;
  ProcessStats peak;
  ShardTally tally;
  double wall_ms = 0;
};

Burst run_burst(Rig& rig, std::size_t shards, std::string_view id_prefix) {
  Burst burst;
  burst.before = rig.agent.memory();
  burst.before_stats = rig.agent.stats();
  PeakSampler sampler(rig.agent.pid(), burst.before_stats);
  auto begin = Clock::now();
  for (std::size_t i = 0; i < shards; ++i) rig.hub.send(llm_assign(fmt::format("{}-{:04}", id_prefix, i)));
  burst.tally = collect_results(rig.hub, shards);
  burst.wall_ms = ms_between(begin, burst.tally.last_result);
  burst.peak = sampler.peak();
  return burst;
}

void print_burst(const Burst& burst, std::size_t shards, std::size_t chat_requests) {
  const auto& tally = burst.tally;
  fmt::print("wall time: {:.0f} ms for all {} results (the server's answer alone takes {} ms)\n", burst.wall_ms,
             tally.finished.size(), kBurstAnswerDelay.count());
  fmt::print("results: {} distinct task ids of {}, {} succeeded; {} progress messages; the LLM server saw {} chat "
             "requests\n",
             tally.finished.size(), shards, tally.succeeded, tally.progress, chat_requests);
  fmt::print("resident memory: {:.1f} MiB before, at most {:.1f} MiB during; threads: {} before, at most {} during\n",
             mib(burst.before.rss_kb), mib(burst.peak.rss_kb), burst.before_stats.threads, burst.peak.threads);
  auto checks = percentiles(tally.before_road_ms);
  fmt::print("checks before the LLM request, per shard: min {:.0f} ms, median {:.0f} ms, max {:.0f} ms\n",
             checks.min, checks.median, checks.max);
}

}  // namespace

void bench_idle(const std::filesystem::path& agent) {
  fmt::print("== idle: a connected agent, heartbeat every 1 s, {} s\n", kIdleSpan.count());
  Rig rig(agent, 1);
  Memory start = rig.agent.memory();
  ProcessStats start_stats = rig.agent.stats();
  std::uint64_t max_rss = start.rss_kb;
  auto begin = Clock::now();
  std::size_t heartbeats =
      keep_connected(rig.hub, begin + kIdleSpan, [&] { max_rss = std::max(max_rss, rig.agent.stats().rss_kb); });
  Memory end = rig.agent.memory();
  ProcessStats end_stats = rig.agent.stats();
  double span_s = ms_between(begin, Clock::now()) / 1000;
  double cpu_s = end_stats.cpu_s - start_stats.cpu_s;
  fmt::print("heartbeats received: {} in {:.1f} s\n", heartbeats, span_s);
  fmt::print("memory: {} at the start, {} at the end; resident at most {:.1f} MiB; peak since launch {:.1f} MiB "
             "(start-up benchmark included)\n",
             describe(start), describe(end), mib(max_rss), mib(end_stats.peak_rss_kb));
  fmt::print("CPU time: {:.2f} s in {:.1f} s = {:.2f} % of one core; threads {} at the start, {} at the end\n",
             cpu_s, span_s, 100 * cpu_s / span_s, start_stats.threads, end_stats.threads);
  print_load();
}

void bench_latency(const std::filesystem::path& agent) {
  fmt::print("== latency: task.assign to task.result, {} trivial LLM shards one after the other ({} warm-up "
             "shards first)\n",
             kLatencyShards, kWarmUpShards);
  std::vector<double> shard_ms;
  std::vector<double> before_road_ms;  // from the shard's start to the LLM road: the checks
  std::vector<double> in_executor_ms;  // from the shard's start to its last progress message
  std::map<std::string, std::size_t> statuses;
  std::size_t assign_bytes = llm_assign("lat-0000").size();
  {
    Rig rig(agent, 3600);  // one heartbeat at once, the next in an hour
    for (std::size_t i = 0; i < kWarmUpShards + kLatencyShards; ++i) {
      std::string task_id = fmt::format("lat-{:04}", i);
      auto sent = Clock::now();
      rig.hub.send(llm_assign(task_id));
      Json message;
      double checks_ms = 0;
      double executor_ms = 0;
      while (type_of(message) != "task.result") {
        message = rig.hub.receive();
        if (type_of(message) != "task.progress") continue;
        // The executor's own clock: seconds since the shard started running.
        double elapsed_ms = 1000 * message["payload"].value("gpu_seconds_elapsed", 0.0);
        std::string phase = message["payload"].value("phase", "");
        if (phase == "executing") checks_ms = elapsed_ms;
        if (phase == "done") executor_ms = elapsed_ms;
      }
      if (i < kWarmUpShards) continue;
      shard_ms.push_back(ms_between(sent, Clock::now()));
      before_road_ms.push_back(checks_ms);
      in_executor_ms.push_back(executor_ms);
      std::string status = message["payload"].value("status", "");
      ++statuses[status];
      if (status != "succeeded") fmt::print("shard {} {}: {}\n", task_id, status, message["payload"].dump());
    }
  }

  std::vector<double> echo_ms;
  {
    BenchHub hub;
    EchoClient echo(hub.url());
    hub.accept();
    std::string message = llm_assign("lat-0000");
    for (std::size_t i = 0; i < kWarmUpShards + kLatencyShards; ++i) {
      auto sent = Clock::now();
      hub.send(message);
      hub.receive();
      if (i >= kWarmUpShards) echo_ms.push_back(ms_between(sent, Clock::now()));
    }
    hub.close();
  }

  auto shard = percentiles(shard_ms);
  auto floor = percentiles(echo_ms);
  fmt::print("shard, assign to result: median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms; statuses {}\n", shard.median,
             shard.p99, shard.max, Json(statuses).dump());
  auto checks = percentiles(before_road_ms);
  auto executor = percentiles(in_executor_ms);
  fmt::print("  of which inside the executor: median {:.3f} ms, p99 {:.3f} ms; its checks before the LLM request "
             "(reachability GET, free disk with /bin/df): median {:.3f} ms, p99 {:.3f} ms\n",
             executor.median, executor.p99, checks.median, checks.p99);
  fmt::print("raw WebSocket round trip ({} bytes each way): median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n",
             assign_bytes, floor.median, floor.p99, floor.max);
  print_load();
}

void bench_burst(const std::filesystem::path& agent) {
  fmt::print("== burst: {} LLM shards at once, the LLM server answering each after {} ms\n", kBurstShards,
             kBurstAnswerDelay.count());
  Rig rig(agent, 1);
  rig.llm.answer_chat({.delay = kBurstAnswerDelay});
  auto burst = run_burst(rig, kBurstShards, "burst");
  print_burst(burst, kBurstShards, rig.llm.chat_requests().size());
  print_load();
}

void bench_burst1000(const std::filesystem::path& agent) {
  fmt::print("== burst1000: {} LLM shards at once, the LLM server answering each after {} ms, then {} s idle\n",
             kBigBurstShards, kBurstAnswerDelay.count(), kSettleOffsets_s.back());
  Rig rig(agent, 1);
  rig.llm.answer_chat({.delay = kBurstAnswerDelay});
  auto burst = run_burst(rig, kBigBurstShards, "big");
  print_burst(burst, kBigBurstShards, rig.llm.chat_requests().size());
  fmt::print("load average (1 min) after the burst: {:.2f}\n", load_average());
  fmt::print("idle before the burst: {}\nafter the last result, connected and idle:\n", describe(burst.before));
  print_memory_after(rig, burst.tally.last_result, kSettleOffsets_s, burst.before);
  fmt::print("connections to the LLM server ESTABLISHED at +{} s: {} (the server accepted {} in all); threads {}\n",
             kSettleOffsets_s.back(), rig.agent.connections_to(rig.llm.port()), rig.llm.http().connections(),
             rig.agent.stats().threads);
  print_load();
}

void bench_flood(const std::filesystem::path& agent) {
  fmt::print("== flood: {} frames of {} MB, of a type the agent ignores, then {} s idle\n", kFloodFrames,
             kFloodFrameBytes / 1'000'000, kSettleOffsets_s.back());
  Rig rig(agent, 1);
  Memory idle = rig.agent.memory();
  PeakSampler sampler(rig.agent.pid(), rig.agent.stats());
  // An unknown type is logged by its name and dropped; the padding is a plain JSON string.
  const std::string frame =
      testing::hub_envelope("bench.padding", {{"padding", std::string(kFloodFrameBytes, 'x')}});
  auto begin = Clock::now();
  for (std::size_t i = 0; i < kFloodFrames; ++i) rig.hub.send(frame);
  // The agent reads its frames in order: the probe's result says it has taken every frame.
  rig.hub.send(llm_assign("flood-probe"));
  auto probe = collect_results(rig.hub, 1);
  double wall_s = ms_between(begin, probe.last_result) / 1000;
  auto peak = sampler.peak();
  fmt::print("the agent took the {} frames ({:.0f} MB) and answered the probe shard ({}) in {:.2f} s = {:.0f} MB/s\n",
             kFloodFrames, static_cast<double>(kFloodFrames * frame.size()) / 1e6,
             probe.succeeded == 1 ? "succeeded" : "NOT succeeded", wall_s,
             static_cast<double>(kFloodFrames * frame.size()) / 1e6 / wall_s);
  fmt::print("idle before: {}; resident at most {:.1f} MiB during, threads at most {}\n", describe(idle),
             mib(peak.rss_kb), peak.threads);
  fmt::print("after the probe's result, connected and idle:\n");
  print_memory_after(rig, probe.last_result, kSettleOffsets_s, idle);
  print_load();
}

void bench_flood_quiet(const std::filesystem::path& agent) {
  fmt::print("== flood_quiet: {} frames of {} MB, of a type the agent ignores, no shard after them, then {} s idle\n",
             kQuietFloodFrames, kFloodFrameBytes / 1'000'000, kSettleOffsets_s.back());
  Rig rig(agent, 1);
  Memory idle = rig.agent.memory();
  const std::string frame =
      testing::hub_envelope("bench.padding", {{"padding", std::string(kFloodFrameBytes, 'x')}});
  for (std::size_t i = 0; i < kQuietFloodFrames; ++i) rig.hub.send(frame);
  // A cancel of no running shard is only logged: the line says the agent has read every frame
  // before it, and no shard runs.
  rig.hub.send(testing::hub_envelope("task.cancel", {{"task_id", "flood-quiet-probe"}}));
  bool read_all = false;
  auto give_up = Clock::now() + 120s;
  while (!read_all && Clock::now() < give_up) {
    keep_connected(rig.hub, Clock::now() + 100ms);  // its heartbeats read, its pings answered
    read_all = rig.agent.logs("收到 task.cancel：flood-quiet-probe", 0ms);
  }
  auto taken = Clock::now();
  fmt::print("the agent read the {} frames: {}\n", kQuietFloodFrames, read_all ? "yes" : "NO");
  fmt::print("idle before: {}\nafter the last frame was read, connected and idle:\n", describe(idle));
  print_memory_after(rig, taken, {10, 60}, idle);
  print_load();
}

void bench_monitor(const std::filesystem::path& agent) {
  fmt::print("== monitor: bursts of {} LLM shards one after the other for {} s, the LLM server answering each after {} "
             "ms; the monitor's host samples seen at their display read\n",
             kBurstShards, kMonitorBurstSpan.count(), kBurstAnswerDelay.count());
  RefusingDisplay display;
  Rig rig(agent, 1, std::nullopt, {{"DISPLAY", display.name()}});
  rig.llm.answer_chat({.delay = kBurstAnswerDelay});
  keep_connected(rig.hub, Clock::now() + kMonitorIdleSpan);
  auto idle_arrivals = display.arrivals();
  if (idle_arrivals.size() < 2) throw std::runtime_error("the agent never read the display");
  // The monitor's ticks are one second apart from its start; the quietest idle sample fixes their
  // phase, and every later read is measured from the last tick before it.
  auto first = idle_arrivals.front();
  auto offset_in_second = [&](Clock::time_point at) { return std::fmod(ms_between(first, at), 1000.0); };
  double phase = 1000;
  for (auto at : idle_arrivals) phase = std::min(phase, offset_in_second(at));
  auto late_ms = [&](Clock::time_point at) { return std::fmod(offset_in_second(at) - phase + 1000.0, 1000.0); };
  std::vector<double> idle_late;
  for (auto at : idle_arrivals) idle_late.push_back(late_ms(at));

  auto begin = Clock::now();
  std::size_t bursts = 0;
  std::size_t succeeded = 0;
  while (Clock::now() < begin + kMonitorBurstSpan) {
    auto burst = run_burst(rig, kBurstShards, fmt::format("mon{:02}", bursts++));
    succeeded += burst.tally.succeeded;
  }
  auto end = Clock::now();
  std::vector<double> burst_late;
  for (auto at : display.arrivals()) {
    if (at >= begin && at <= end) burst_late.push_back(late_ms(at));
  }
  double ticks = ms_between(begin, end) / 1000;
  fmt::print("{} bursts, {} of {} shards succeeded, in {:.1f} s\n", bursts, succeeded, bursts * kBurstShards,
             ticks);
  auto idle = percentiles(idle_late);
  fmt::print("idle, {} samples: tick to display read median {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n",
             idle_late.size(), idle.median, idle.p99, idle.max);
  if (burst_late.empty()) {
    fmt::print("during the bursts: no display read at all in {:.0f} ticks\n", ticks);
  } else {
    auto during = percentiles(burst_late);
    fmt::print("during the bursts, {} display reads in about {:.0f} ticks: tick to display read median {:.1f} ms, "
               "p99 {:.1f} ms, max {:.1f} ms (a read more than a second late counts from the tick before it)\n",
               burst_late.size(), ticks, during.median, during.p99, during.max);
  }
  print_load();
}

}  // namespace ostrel::bench

namespace {

using Case = void (*)(const std::filesystem::path&);

const std::vector<std::pair<std::string_view, Case>> kCases = {
    {"idle", ostrel::bench::bench_idle},
    {"latency", ostrel::bench::bench_latency},
    {"burst", ostrel::bench::bench_burst},
    {"burst1000", ostrel::bench::bench_burst1000},
    {"flood", ostrel::bench::bench_flood},
    {"flood_quiet", ostrel::bench::bench_flood_quiet},
    {"monitor", ostrel::bench::bench_monitor},
    {"comfy_handover", ostrel::bench::bench_comfy_handover},
};

int usage() {
  std::string names;
  for (const auto& [name, run] : kCases) names += (names.empty() ? "" : "|") + std::string(name);
  std::fprintf(stderr, "usage: agent_bench [--agent PATH] [%s ...]\n", names.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path agent = OSTREL_AGENT_BIN;
  std::vector<Case> chosen;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--agent" && i + 1 < args.size()) {
      agent = args[++i];
      continue;
    }
    auto found = std::find_if(kCases.begin(), kCases.end(), [&](const auto& entry) { return entry.first == args[i]; });
    if (found == kCases.end()) return usage();
    chosen.push_back(found->second);
  }
  if (chosen.empty()) {
    for (const auto& [name, run] : kCases) chosen.push_back(run);
  }
  if (!std::filesystem::exists(agent)) {
    std::fprintf(stderr, "agent_bench: no agent program at %s\n", agent.c_str());
    return 2;
  }
  try {
    ostrel::bench::print_machine(agent);
    for (Case run : chosen) run(agent);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "agent_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
