#pragma once
// The agent's one shared runtime object: the hub client drives it as the TaskHandler (shard
// handling) and as the HeartbeatSource; the monitor ticks its idle machine every second.
//
// Locks, outermost first: the idle lock (idle_mutex_), then the runner's registry lock or the
// host signals' snapshot lock. Nothing takes the idle lock while holding another one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/blocking.hpp"
#include "base/json.hpp"
#include "http/http.hpp"
#include "idle/machine.hpp"
#include "idle/signals.hpp"
#include "machine/discover.hpp"
#include "runner/runner.hpp"
#include "state/state_folder.hpp"
#include "transport/client.hpp"

namespace ostrel {

// What the start-up hands over: the node id, the start-up probe results, the hello envelope.
struct AgentInit {
  std::string node_id;
  std::vector<Facility> facilities;
  Json hello;
};

inline constexpr std::chrono::seconds MONITOR_TICK{1};
// Each facility probe's limit, at start-up and in the monitor's re-probes.
inline constexpr std::uint64_t PROBE_TIMEOUT_MS = 300;
inline constexpr std::chrono::seconds FACILITY_REPROBE{30};

class Agent final : public TaskHandler, public HeartbeatSource, public std::enable_shared_from_this<Agent> {
 public:
  // What the agent works with and does not make itself: its seams to the outside (HTTP, the
  // executor, the host signals, the clock), the blocking pool, the state folder that holds the
  // result store, and the idle settings. Built by create() in production and by tests by hand.
  struct Dependencies {
    SharedHttpTransport http;
    std::shared_ptr<const Executor> executor;
    StateFolder state;
    std::shared_ptr<SystemSignals> signals;
    BlockingPool& pool;  // outlives the agent
    IdleConfig idle_config;
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  };

  Agent(AgentInit init, Dependencies dependencies);

  // The production agent over the start-up's state folder, HTTP client and blocking pool: the
  // executor over them, the store in the state folder, a fresh idle machine, and host signals of
  // its own over the start-up's host (the full-screen probe as OSTREL_NO_FULLSCREEN_PROBE says),
  // which only its monitor samples.
  static std::shared_ptr<Agent> create(AgentInit init, StateFolder state, std::filesystem::path work_dir,
                                       std::uint64_t idle_minutes, SharedHttpTransport http,
                                       const SystemSignals& startup_signals, BlockingPool& pool);

  // The executor's settings derived from the start-up: the first reachable ComfyUI and LLM
  // servers' endpoints (or the defaults), the state and work folders and the first GPU's VRAM.
  static ExecutorConfig executor_config(const AgentInit& init, StateFolder state, std::filesystem::path work_dir);

  const std::string& node_id() const { return node_id_; }
  const Json& hello() const { return hello_; }
  Runner& runner() { return *runner_; }

  // TaskHandler: the returned operation runs one assignment from gate to task.result.
  boost::asio::awaitable<std::expected<void, TransportError>> on_assign(TaskAssign assign,
                                                                       OutboundSender sender) override;
  std::expected<void, TransportError> on_cancel(TaskCancel cancel) override;

  // HeartbeatSource: each call takes the next sequence number.
  Envelope<NodeHeartbeat> heartbeat() override;

  // One monitor round: sample the host (its reads run on the blocking pool's monitor lane), tick
  // the idle machine, raise the preempt flags while preempting, log the events. Once no shard
  // runs after a shard or a large frame, the memory they freed goes back to the system.
  boost::asio::awaitable<void> monitor_tick();

  // One sampling round of the agent's host signals, outside the monitor's rounds.
  boost::asio::awaitable<void> sample_host();

  // One facility re-probe on the built-in ports; the results only set the facility flag.
  boost::asio::awaitable<void> reprobe_facilities();

 private:
  friend struct AgentInspector;  // the tests' reads of the idle machine, under the idle lock

  boost::asio::awaitable<void> handle_assignment(TaskAssign assign, OutboundSender sender);
  void finish_task();

  std::string node_id_;
  std::vector<Facility> facilities_;
  Json hello_;
  std::vector<ProbeSpec> probes_;
  SharedHttpTransport http_;
  mutable std::mutex idle_mutex_;  // the idle lock
  IdleMachine idle_machine_;
  std::shared_ptr<SystemSignals> signals_;
  BlockingPool& pool_;
  std::shared_ptr<Runner> runner_;
  std::atomic<std::uint64_t> heartbeat_seq_{0};
};

// Samples the agent's host signals once, so that the first heartbeat has a reading, then starts
// the monitor on the caller's executor: at once and then every second a sampling round, every
// 30 s a facility re-probe; missed ticks are delivered at once.
boost::asio::awaitable<void> spawn_monitor(std::shared_ptr<Agent> agent);

boost::asio::awaitable<void> run_monitor(std::shared_ptr<Agent> agent);

}  // namespace ostrel
