// agent_bench: figures of the running agent on this machine. It starts the real ostrel-agent
// of the same build (use the release preset) against a hub of its own and a fake LLM server,
// all on 127.0.0.1.
//
//   agent_bench idle      resident memory and CPU time of a connected agent over 60 s idle,
//                         with a heartbeat every second
//   agent_bench latency   task.assign to task.result of 1,000 trivial LLM shards, one after the
//                         other: median and 99th percentile, next to the raw WebSocket round
//                         trip of a message of the same size on the same loopback
//   agent_bench burst     200 LLM shards assigned at once to an LLM server that takes 0.5 s
//                         per answer: wall time, peak memory and threads, every result back
//
// Without an argument it runs all three.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "bench/agent/bench_hub.hpp"
#include "bench/agent/process_stats.hpp"
#include "tests/fixtures/fake_hub.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/run_process.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kLatencyShards = 1000;
constexpr std::size_t kWarmUpShards = 10;
constexpr std::size_t kBurstShards = 200;
constexpr auto kIdleSpan = 60s;
constexpr auto kBurstAnswerDelay = 500ms;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The agent with a state folder of its own: the owner counts as away, no display is looked at.
class AgentUnderTest {
 public:
  AgentUnderTest(const std::string& hub_url, std::uint16_t llm_port) {
    testing::ProcessOptions options;
    options.env = {{"OSTREL_ASSUME_IDLE", "1"}, {"OSTREL_NO_FULLSCREEN_PROBE", "1"},
                   {"DISPLAY", std::nullopt},   {"HOME", home_.path().string()},
                   {"OSTREL_HOME", std::nullopt}};
    process_ = std::make_unique<testing::ChildProcess>(
        OSTREL_AGENT_BIN,
        std::vector<std::string>{"--hub", hub_url, "--state-dir", (home_ / "state").string(), "--llm-port",
                                 std::to_string(llm_port)},
        options);
    if (!process_->wait_for_line("[ostrel-agent] 连接 ", 60s)) {
      throw std::runtime_error("the agent did not start:\n" + joined_log());
    }
  }

  pid_t pid() const { return process_->pid(); }
  ProcessStats stats() const {
    auto stats = read_process_stats(pid());
    if (!stats) throw std::runtime_error("the agent has gone:\n" + joined_log());
    return *stats;
  }

 private:
  std::string joined_log() const {
    std::string out;
    for (const auto& line : process_->err_lines()) out += line + "\n";
    return out;
  }

  testing::TempDir home_;
  std::unique_ptr<testing::ChildProcess> process_;
};

std::string type_of(const Json& message) { return message.is_object() ? message.value("type", "") : ""; }

// A trivial chat shard: no inputs, no upload target.
std::string llm_assign(const std::string& task_id) {
  Json chat = {{"model", "fake-model"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
  Json payload = {{"task_id", task_id},
                  {"attempt", 1},
                  {"shard", {{"index", 0}, {"count", 1}}},
                  {"task_kind", "llm.infer"},
                  {"workflow", {{"format", "openai_chat"}, {"body", std::move(chat)}}},
                  {"budget", {{"reliability", "standard"}, {"price_usd_per_gpu_hour", 0.4}, {"max_gpu_seconds", 60}}},
                  {"idempotency_key", "key-" + task_id}};
  return testing::hub_envelope("task.assign", payload);
}

// Reads until a heartbeat in the state (the first monitor tick has then decided it).
void wait_for_state(BenchHub& hub, std::string_view state) {
  for (;;) {
    Json message = hub.receive();
    if (type_of(message) == "node.heartbeat" && message["payload"].value("state", "") == state) return;
  }
}

struct Percentiles {
  double min = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::size_t n = samples.size();
  double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  std::size_t p99_rank = (n * 99 + 99) / 100;  // ceil(0.99 n), 1-based
  return {samples.front(), median, samples[p99_rank - 1], samples.back()};
}

void print_machine() {
  auto cpuinfo = read_file_text("/proc/cpuinfo").value_or("");
  auto at = cpuinfo.find("model name");
  std::string model = at == std::string::npos ? "unknown CPU"
                                              : cpuinfo.substr(cpuinfo.find(':', at) + 2,
                                                               cpuinfo.find('\n', at) - cpuinfo.find(':', at) - 2);
  fmt::print("machine: {}, {} logical CPUs; agent: {}\n\n", model, std::thread::hardware_concurrency(),
             OSTREL_AGENT_BIN);
}

void bench_idle() {
  fmt::print("== idle: a connected agent, heartbeat every 1 s, {} s\n", kIdleSpan.count());
  testing::FakeLlm llm;
  BenchHub hub;
  AgentUnderTest agent(hub.url(), llm.port());
  hub.accept_node(1);
  wait_for_state(hub, "idle");

  ProcessStats start = agent.stats();
  std::uint64_t max_rss = start.rss_kb;
  std::size_t heartbeats = 0;
  auto begin = Clock::now();
  while (Clock::now() - begin < kIdleSpan) {
    if (type_of(hub.receive()) == "node.heartbeat") ++heartbeats;
    max_rss = std::max(max_rss, agent.stats().rss_kb);
  }
  ProcessStats end = agent.stats();
  double span_s = ms_between(begin, Clock::now()) / 1000;
  double cpu_s = end.cpu_s - start.cpu_s;
  fmt::print("heartbeats received: {} in {:.1f} s\n", heartbeats, span_s);
  fmt::print("resident memory: {:.1f} MiB at the start, {:.1f} MiB at the end, at most {:.1f} MiB; peak since "
             "launch {:.1f} MiB (start-up benchmark included)\n",
             start.rss_kb / 1024.0, end.rss_kb / 1024.0, max_rss / 1024.0, end.peak_rss_kb / 1024.0);
  fmt::print("CPU time: {:.2f} s in {:.1f} s = {:.2f} % of one core; threads {}\n\n", cpu_s, span_s,
             100 * cpu_s / span_s, end.threads);
}

void bench_latency() {
  fmt::print("== latency: task.assign to task.result, {} trivial LLM shards one after the other ({} warm-up "
             "shards first)\n",
             kLatencyShards, kWarmUpShards);
  std::vector<double> shard_ms;
  std::vector<double> before_road_ms;  // from the shard's start to the LLM road: the checks
  std::vector<double> in_executor_ms;  // from the shard's start to its last progress message
  std::map<std::string, std::size_t> statuses;
  std::size_t assign_bytes = llm_assign("lat-0000").size();
  {
    testing::FakeLlm llm;
    BenchHub hub;
    AgentUnderTest agent(hub.url(), llm.port());
    hub.accept_node(3600);  // one heartbeat at once, the next in an hour
    wait_for_state(hub, "idle");
    for (std::size_t i = 0; i < kWarmUpShards + kLatencyShards; ++i) {
      std::string task_id = fmt::format("lat-{:04}", i);
      auto sent = Clock::now();
      hub.send(llm_assign(task_id));
      Json message;
      double checks_ms = 0;
      double executor_ms = 0;
      while (type_of(message) != "task.result") {
        message = hub.receive();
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
  fmt::print("raw WebSocket round trip ({} bytes each way): median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n\n",
             assign_bytes, floor.median, floor.p99, floor.max);
}

void bench_burst() {
  fmt::print("== burst: {} LLM shards at once, the LLM server answering each after {} ms\n", kBurstShards,
             kBurstAnswerDelay.count());
  testing::FakeLlm llm;
  llm.answer_chat({.delay = kBurstAnswerDelay});
  BenchHub hub;
  AgentUnderTest agent(hub.url(), llm.port());
  hub.accept_node(1);
  wait_for_state(hub, "idle");
  ProcessStats before = agent.stats();

  std::atomic<bool> sampling{true};
  ProcessStats peak = before;
  std::thread sampler([&] {
    while (sampling) {
      if (auto now = read_process_stats(agent.pid())) {
        peak.rss_kb = std::max(peak.rss_kb, now->rss_kb);
        peak.threads = std::max(peak.threads, now->threads);
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  auto begin = Clock::now();
  for (std::size_t i = 0; i < kBurstShards; ++i) hub.send(llm_assign(fmt::format("burst-{:03}", i)));
  std::set<std::string> finished;
  std::size_t succeeded = 0;
  std::size_t progress = 0;
  std::vector<double> before_road_ms;
  while (finished.size() < kBurstShards) {
    Json message = hub.receive();
    if (type_of(message) == "task.progress") {
      ++progress;
      if (message["payload"].value("phase", "") == "executing") {
        before_road_ms.push_back(1000 * message["payload"].value("gpu_seconds_elapsed", 0.0));
      }
    }
    if (type_of(message) != "task.result") continue;
    finished.insert(message["payload"].value("task_id", ""));
    if (message["payload"].value("status", "") == "succeeded") ++succeeded;
  }
  double wall_ms = ms_between(begin, Clock::now());
  sampling = false;
  sampler.join();

  fmt::print("wall time: {:.0f} ms for all {} results (the server's answer alone takes {} ms)\n", wall_ms,
             finished.size(), kBurstAnswerDelay.count());
  fmt::print("results: {} distinct task ids, {} succeeded; {} progress messages; the LLM server saw {} chat "
             "requests\n",
             finished.size(), succeeded, progress, llm.chat_requests().size());
  fmt::print("resident memory: {:.1f} MiB before, at most {:.1f} MiB during; threads: {} before, at most {} during\n",
             before.rss_kb / 1024.0, peak.rss_kb / 1024.0, before.threads, peak.threads);
  auto checks = percentiles(before_road_ms);
  fmt::print("checks before the LLM request, per shard: min {:.0f} ms, median {:.0f} ms, max {:.0f} ms\n\n",
             checks.min, checks.median, checks.max);
}

}  // namespace
}  // namespace ostrel::bench

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "all";
  if (which != "all" && which != "idle" && which != "latency" && which != "burst") {
    std::fprintf(stderr, "usage: agent_bench [idle|latency|burst|all]\n");
    return 2;
  }
  try {
    ostrel::bench::print_machine();
    if (which == "all" || which == "idle") ostrel::bench::bench_idle();
    if (which == "all" || which == "latency") ostrel::bench::bench_latency();
    if (which == "all" || which == "burst") ostrel::bench::bench_burst();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "agent_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
