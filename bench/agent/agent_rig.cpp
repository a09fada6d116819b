/*
 * Starts the agent as a child process, feeds it hub frames, and turns the frames and /proc
 * readings that come back into timings, memory figures and tallies. A Rig connects the servers and
 * the agent; the message helpers then share its one hub connection, and a frame read by one of
 * them is gone for the next. PeakSampler and RefusingDisplay work beside that on threads of their
 * own, and their results are handed over by a join or under a mutex.
 */
#include "bench/agent/agent_rig.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "base/files.hpp"
#include "tests/fixtures/fake_hub.hpp"

namespace ostrel::bench {

using namespace std::chrono_literals;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes the samples by value because it sorts them. An empty vector would index out of range, so
// callers check first where none may have arrived.
Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::size_t n = samples.size();
  double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  // For 1000 samples the rank is 99099 / 100 = 990, index 989; for 20 it is 2079 / 100 = 20, so
  // p99 equals the maximum.
  std::size_t p99_rank = (n * 99 + 99) / 100;  // ceil(0.99 n), 1-based
  return {samples.front(), median, samples[p99_rank - 1], samples.back()};
}

double load_average() {
  auto text = read_file_text("/proc/loadavg");
  // stod stops at the first space, which leaves the one-minute figure; an unreadable file gives 0.
  return text ? std::stod(*text) : 0;
}

double mib(std::uint64_t kb) { return static_cast<double>(kb) / 1024; }

namespace {

// Both sides become double before the subtraction: memory that shrank from 30720 to 20480 kB gives
// -10.0, where the unsigned difference would wrap.
double growth_mib(std::uint64_t kb, std::uint64_t baseline_kb) { return mib(kb) - mib(baseline_kb); }

}  // namespace

std::string describe(const Memory& memory) {
  return fmt::format("rss {:.1f} MiB, private {:.1f} MiB", mib(memory.rss_kb), mib(memory.private_kb));
}

std::string describe(const Memory& memory, const Memory& baseline) {
  return fmt::format("rss {:.1f} MiB ({:+.1f}), private {:.1f} MiB ({:+.1f})", mib(memory.rss_kb),
                     growth_mib(memory.rss_kb, baseline.rss_kb), mib(memory.private_kb),
                     growth_mib(memory.private_kb, baseline.private_kb));
}

AgentUnderTest::AgentUnderTest(const std::filesystem::path& program, const std::string& hub_url,
                               std::uint16_t llm_port, std::optional<std::uint16_t> comfy_port, const AgentEnv& env) {
  testing::ProcessOptions options;
  options.env = {{"OSTREL_ASSUME_IDLE", "1"}, {"OSTREL_NO_FULLSCREEN_PROBE", "1"},
                 {"DISPLAY", std::nullopt},   {"HOME", home_.path().string()},
                 {"OSTREL_HOME", std::nullopt}};
  // Applied after the defaults, so a caller's entry replaces them, as bench_monitor does with
  // DISPLAY.
  for (const auto& [name, value] : env) options.env[name] = value;
  std::vector<std::string> args{"--hub", hub_url, "--state-dir", (home_ / "state").string(), "--llm-port",
                                std::to_string(llm_port)};
  if (comfy_port) args.insert(args.end(), {"--comfy-port", std::to_string(*comfy_port)});
  process_ = std::make_unique<testing::ChildProcess>(program, args, options);
  // The line shows that the agent has begun to connect; the handshake itself is left to Rig, which
  // accepts it on the hub.
  if (!process_->wait_for_line("[ostrel-agent] 连接 ", 60s)) {
    throw std::runtime_error("the agent did not start:\n" + joined_log());
  }
}

// gone() throws and does not return, so the dereference below is reached with a value in hand.
ProcessStats AgentUnderTest::stats() const {
  auto stats = read_process_stats(pid());
  if (!stats) gone();
  return *stats;
}

Memory AgentUnderTest::memory() const {
  auto rss = read_process_stats(pid());
  auto private_kb = read_private_kb(pid());
  if (!rss || !private_kb) gone();
  return {rss->rss_kb, *private_kb};
}

std::size_t AgentUnderTest::connections_to(std::uint16_t port) const {
  auto count = established_connections_to(pid(), port);
  if (!count) gone();
  return *count;
}

bool AgentUnderTest::logs(std::string_view text, std::chrono::milliseconds within) const {
  return process_->wait_for_line(text, within).has_value();
}

void AgentUnderTest::gone() const { throw std::runtime_error("the agent has gone:\n" + joined_log()); }

std::string AgentUnderTest::joined_log() const {
  std::string out;
  for (const auto& line : process_->err_lines()) out += line + "\n";
  return out;
}

// The members are built in the order they are declared: the LLM server and the hub exist before
// the agent is given their port and URL, and on destruction the agent goes first. Waiting for
// "idle" keeps start-up out of the baselines the cases read next.
Rig::Rig(const std::filesystem::path& agent_program, std::uint64_t heartbeat_interval_s,
         std::optional<std::uint16_t> comfy_port, const AgentEnv& env)
    : agent(agent_program, hub.url(), llm.port(), comfy_port, env) {
  hub.accept_node(heartbeat_interval_s);
  wait_for_state(hub, "idle");
}

// The object check lets a loop start from a default-constructed Json, which is null: it yields an
// empty type instead of failing in value().
std::string type_of(const Json& message) { return message.is_object() ? message.value("type", "") : ""; }

std::string shard_assign(const std::string& task_id, std::string_view task_kind, std::string_view workflow_format,
                         Json workflow_body) {
  Json payload = {{"task_id", task_id},
                  {"attempt", 1},
                  {"shard", {{"index", 0}, {"count", 1}}},
                  {"task_kind", task_kind},
                  {"workflow", {{"format", workflow_format}, {"body", std::move(workflow_body)}}},
                  {"budget", {{"reliability", "standard"}, {"price_usd_per_gpu_hour", 0.4}, {"max_gpu_seconds", 60}}},
                  {"idempotency_key", "key-" + task_id}};
  return testing::hub_envelope("task.assign", payload);
}

std::string llm_assign(const std::string& task_id) {
  Json chat = {{"model", "fake-model"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
  return shard_assign(task_id, "llm.infer", "openai_chat", std::move(chat));
}

void wait_for_state(BenchHub& hub, std::string_view state) {
  for (;;) {
    Json message = hub.receive();
    if (type_of(message) == "node.heartbeat" && message["payload"].value("state", "") == state) return;
  }
}

// The time is checked between frames, so the call returns after the first frame past the deadline;
// a deadline already past reads nothing.
std::size_t keep_connected(BenchHub& hub, Clock::time_point until, const std::function<void()>& each) {
  std::size_t heartbeats = 0;
  while (Clock::now() < until) {
    if (type_of(hub.receive()) == "node.heartbeat") ++heartbeats;
    if (each) each();
  }
  return heartbeats;
}

// Failed shards count as finished too, so a failure does not keep the loop waiting. A repeated
// result for one task id leaves the set's size as it was and does not stand in for a missing
// shard.
ShardTally collect_results(BenchHub& hub, std::size_t count) {
  ShardTally tally;
  while (tally.finished.size() < count) {
    Json message = hub.receive();
    const auto type = type_of(message);
    if (type == "task.progress") {
      ++tally.progress;
      if (message["payload"].value("phase", "") == "executing") {
        tally.before_road_ms.push_back(1000 * message["payload"].value("gpu_seconds_elapsed", 0.0));
      }
    }
    if (type != "task.result") continue;
    // Stamped on arrival and overwritten by later results, so it ends as the time of the one that
    // completed the batch.
    tally.last_result = Clock::now();
    tally.finished.insert(message["payload"].value("task_id", ""));
    if (message["payload"].value("status", "") == "succeeded") {
      ++tally.succeeded;
    } else if (tally.finished.size() - tally.succeeded <= 3) {  // the first few failures, to say why
      fmt::print("not succeeded: {}\n", message["payload"].dump());
    }
  }
  return tally;
}

// peak_ is declared before thread_ and is thus initialised before the sampler runs. Memory and
// threads are maximised separately and may come from different samples; the other fields keep
// their starting values.
PeakSampler::PeakSampler(pid_t pid, const ProcessStats& start)
    : peak_(start), thread_([this, pid] {
        while (sampling_) {
          // A failed read, as when the process has exited, is skipped and the peaks so far stand.
          if (auto now = read_process_stats(pid)) {
            peak_.rss_kb = std::max(peak_.rss_kb, now->rss_kb);
            peak_.threads = std::max(peak_.threads, now->threads);
          }
          std::this_thread::sleep_for(10ms);
        }
      }) {}

PeakSampler::~PeakSampler() { peak(); }

// The join comes before peak_ is read, which is why the field needs no lock. A second call finds
// nothing to join and returns the same figures, so the destructor can call it again.
ProcessStats PeakSampler::peak() {
  sampling_ = false;
  if (thread_.joinable()) thread_.join();
  return peak_;
}

RefusingDisplay::RefusingDisplay() {
  constexpr int kX11BasePort = 6000;
  // Display number N listens on port 6000 + N; a port that cannot be bound moves the search to the
  // next number, and number_ keeps the one that worked.
  for (number_ = 50; number_ < 100; ++number_) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(kX11BasePort + number_));
    bool bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (bound && ::listen(listener_, 16) == 0) break;
    ::close(listener_);
    listener_ = -1;
  }
  if (listener_ < 0) throw std::runtime_error("no free X display port between 6050 and 6099");
  thread_ = std::thread([this] {
    while (serving_) {
      pollfd ready{listener_, POLLIN, 0};
      // The 50 ms timeout bounds how long the thread takes to notice that serving_ has been
      // cleared when no client comes.
      if (::poll(&ready, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard lock(mutex_);
        arrivals_.push_back(Clock::now());
      }
      ::close(client);
    }
  });
}

// The thread is joined before the listener is closed, so it cannot poll a descriptor that is
// closed or reused.
RefusingDisplay::~RefusingDisplay() {
  serving_ = false;
  thread_.join();
  ::close(listener_);
}

std::string RefusingDisplay::name() const { return "127.0.0.1:" + std::to_string(number_); }

std::vector<Clock::time_point> RefusingDisplay::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

void print_memory_after(Rig& rig, Clock::time_point from, const std::vector<int>& offsets_s, const Memory& baseline) {
  for (int offset : offsets_s) {
    // Deadlines are counted from the fixed start, so lateness does not add up over the offsets: a
    // read due at +10 s and made at 10.4 s prints 400 ms late, and the one at +60 s is unaffected.
    keep_connected(rig.hub, from + std::chrono::seconds(offset));
    auto late_ms = ms_between(from + std::chrono::seconds(offset), Clock::now());
    fmt::print("  +{} s (read {:.0f} ms late): {}\n", offset, late_ms, describe(rig.agent.memory(), baseline));
  }
}

}  // namespace ostrel::bench
