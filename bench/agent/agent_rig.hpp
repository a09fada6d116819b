#pragma once
// What every case of agent_bench stands on: the agent program under test (any build's, given
// by its path: only its command line and the hub protocol are relied on), started with a state
// folder of its own against the bench's hub and a fake LLM server, and the readings taken of
// it from outside through /proc.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "bench/agent/bench_hub.hpp"
#include "bench/agent/process_stats.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/run_process.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::bench {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to);

struct Percentiles {
  double min = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
};

// Of a non-empty sample.
Percentiles percentiles(std::vector<double> samples);

// The load average of the last minute, from /proc/loadavg: the machine is shared, so every
// figure says how busy it was.
double load_average();

double mib(std::uint64_t kb);

// Resident and private memory at one moment.
struct Memory {
  std::uint64_t rss_kb = 0;
  std::uint64_t private_kb = 0;
};

// "rss 21.0 MiB, private 12.3 MiB", and with a baseline the growth over it.
std::string describe(const Memory& memory);
std::string describe(const Memory& memory, const Memory& baseline);

// Variables set (a value) or removed (nothing) in the agent's environment, over the rig's own.
using AgentEnv = std::map<std::string, std::optional<std::string>>;

// The agent with a state folder of its own: the owner counts as away, no display is looked at
// unless `env` names one. Started by the constructor, which returns once it has said it connects;
// killed by the destructor.
class AgentUnderTest {
 public:
  AgentUnderTest(const std::filesystem::path& program, const std::string& hub_url, std::uint16_t llm_port,
                 std::optional<std::uint16_t> comfy_port, const AgentEnv& env = {});

  pid_t pid() const { return process_->pid(); }
  ProcessStats stats() const;
  Memory memory() const;
  // Its ESTABLISHED TCP connections to this loopback port.
  std::size_t connections_to(std::uint16_t port) const;
  // Whether it writes a log line containing the text within the time.
  bool logs(std::string_view text, std::chrono::milliseconds within) const;

 private:
  [[noreturn]] void gone() const;
  std::string joined_log() const;

  testing::TempDir home_;
  std::unique_ptr<testing::ChildProcess> process_;
};

// A fake LLM server (Ollama shape, answering at once until told otherwise), the hub, and the
// agent connected to both, acknowledged with this heartbeat interval and reporting "idle".
// ComfyUI is looked for on the given port, or on the agent's default one.
struct Rig {
  Rig(const std::filesystem::path& agent_program, std::uint64_t heartbeat_interval_s,
      std::optional<std::uint16_t> comfy_port = std::nullopt, const AgentEnv& env = {});

  testing::FakeLlm llm;
  BenchHub hub;
  AgentUnderTest agent;
};

std::string type_of(const Json& message);

// A task.assign of one shard with this workflow: no inputs, no upload target.
std::string shard_assign(const std::string& task_id, std::string_view task_kind, std::string_view workflow_format,
                         Json workflow_body);
// A trivial chat shard.
std::string llm_assign(const std::string& task_id);

// Reads until a heartbeat in the state (the first monitor tick has then decided it).
void wait_for_state(BenchHub& hub, std::string_view state);

// Reads (and drops) the agent's frames until the time, so that the connection stays served
// (its pings answered) while the agent sits idle; with a heartbeat every second the wait ends
// at most a second late. `each` runs after every frame. The count of heartbeats read.
std::size_t keep_connected(BenchHub& hub, Clock::time_point until, const std::function<void()>& each = {});

// What the agent sent back for a batch of shards.
struct ShardTally {
  std::set<std::string> finished;  // task ids with a result
  std::size_t succeeded = 0;
  std::size_t progress = 0;
  std::vector<double> before_road_ms;  // per shard: its clock at the "executing" step, the checks
  Clock::time_point last_result{};
};

// Reads until `count` distinct shards have sent their result.
ShardTally collect_results(BenchHub& hub, std::size_t count);

// The highest resident memory and thread count of a process, sampled from /proc every 10 ms on
// a thread of its own from construction until peak() or destruction.
class PeakSampler {
 public:
  PeakSampler(pid_t pid, const ProcessStats& start);
  ~PeakSampler();
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  // Stops sampling; the peaks (rss_kb, threads) seen since construction.
  ProcessStats peak();

 private:
  std::atomic<bool> sampling_{true};
  ProcessStats peak_;
  std::thread thread_;
};

// An X display that refuses every client: a TCP listener on 127.0.0.1 at the port of a free
// display number, which notes when each connection arrives and closes it at once. An agent
// pointed at it (DISPLAY) tries to open the display at every input idle read of its monitor, so
// the arrivals say when each sampling round reached that read.
class RefusingDisplay {
 public:
  RefusingDisplay();
  ~RefusingDisplay();
  RefusingDisplay(const RefusingDisplay&) = delete;
  RefusingDisplay& operator=(const RefusingDisplay&) = delete;

  std::string name() const;  // for DISPLAY: "127.0.0.1:<number>"
  std::vector<Clock::time_point> arrivals() const;

 private:
  int listener_ = -1;
  int number_ = 0;
  std::atomic<bool> serving_{true};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
  std::thread thread_;
};

// Memory at moments after `from` (offsets in seconds, rising), the hub read meanwhile; printed
// against the baseline as "+<s> s: ...", one line each.
void print_memory_after(Rig& rig, Clock::time_point from, const std::vector<int>& offsets_s, const Memory& baseline);

}  // namespace ostrel::bench
