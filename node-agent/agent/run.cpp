/*
 * Takes the node from a parsed command line to its hub session in one coroutine, run_agent(). It
 * settles the state folder first, then measures the machine, probes the local services and fixes
 * the node's identity, and from these builds the hello and one start-up heartbeat whichever mode
 * was chosen. The printing modes return at that point, before the work folder is touched or an
 * Agent exists. The other two create the Agent, which handles the hub's messages and supplies the
 * live heartbeats.
 */
#include "agent/run.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/startup.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "bench/benchmark.hpp"
#include "bench/measure.hpp"
#include "idle/machine.hpp"
#include "idle/signals.hpp"
#include "machine/discover.hpp"
#include "state/bench_history.hpp"
#include "state/llm_history.hpp"
#include "state/state_folder.hpp"
#include "transport/session.hpp"

namespace ostrel {
namespace asio = boost::asio;

namespace {

// The four probes on their known ports, the ComfyUI and ollama ports as the command line or
// the environment set them.
std::vector<ProbeSpec> startup_probes(const Cli& cli) {
  // The option wins, then the names in this order: with COMFY_PORT=abc and OSTREL_COMFY_PORT=8200
  // the first holds no port, so 8200 is used.
  static const char* const kComfyNames[] = {"COMFY_PORT", "OSTREL_COMFY_PORT"};
  static const char* const kLlmNames[] = {"LLM_PORT", "OSTREL_LLM_PORT"};
  auto probes = default_probes();
  // The overrides go by position, so entry 0 of default_probes() must stay the ComfyUI probe and
  // entry 2 the ollama one. With neither option nor variable, an entry keeps its default port.
  if (auto port = resolve_port(cli.comfy_port, kComfyNames)) probes[0].port = *port;
  if (auto port = resolve_port(cli.llm_port, kLlmNames)) probes[2].port = *port;
  return probes;
}

void log_facilities(const std::vector<Facility>& facilities) {
  for (const auto& facility : facilities) {
    log_fmt("设施 {:<10} reachable={:<5} version={} {}", facility.kind, facility.reachable ? "true" : "false",
            debug_optional(facility.version), facility.notes.value_or(""));
  }
}

// Measures on the calling thread, then builds the benchmark from the fresh figures and the two
// histories kept in the state folder, which therefore has to be settled first.
Benchmark startup_benchmark(const StateFolder& state) {
  auto result = run_bench(BenchConfig{});
  log_fmt("CPU 实测 {:.1f} GFLOP/s（f32 矩阵乘）、内存实测 {:.1f} GB/s", result.gflops, result.gbps);
  auto history = History::load(state.bench_history_file());
  return build_benchmark(result, now_rfc3339(), "startup", history, llm_history_median(state.llm_history_file()));
}

NodeHello build_hello(const Cli& cli, const NodeIdentity& identity, const HardwareProfile& profile,
                      std::vector<Facility> facilities, Benchmark benchmark) {
  NodeHello hello;
  hello.node_id = identity.node_id;
  hello.display_name = identity.display_name;
  hello.account_email = identity.account_email;
  hello.device_fingerprint = identity.fingerprint;
  hello.host = profile.host;
  hello.hardware = profile.hardware;
  hello.runtimes.facilities = std::move(facilities);
  hello.runtimes.container_runtime = detect_container_runtime();
  hello.benchmark = std::move(benchmark);
  // The defaults come first and the option second; the other way round, the default policy would
  // overwrite the chosen minutes.
  hello.policy = default_policy();
  hello.policy.idle_minutes = cli.idle_minutes;
  return hello;
}

// What the single start-up tick found. The signals stay with it because the heartbeat and the
// dry-run summary read the CPU, battery and full-screen values from that same sample.
struct StartupIdle {
  std::shared_ptr<SystemSignals> signals;
  IdleState state = IdleState::Active;
  std::uint64_t idle_secs = 0;
  std::vector<IdleEvent> events{};
};

// The start-up's host signals, whose readers hold at most one thread of the pool's monitor lane
// each however long a read hangs (the live agent's signals share them). The modes that only print
// never look for a full-screen window.
std::shared_ptr<SystemSignals> startup_signals(const Cli& cli, BlockingPool& pool) {
  bool prints = cli.print_hello || cli.print_heartbeat || cli.dry_run;
  return SystemSignals::with_probe(!prints && fullscreen_probe_from_env(), pool);
}

// One sample and one tick of a start-up machine; the machine and its signals live only for the
// printed output: the live agent samples signals of its own.
asio::awaitable<StartupIdle> startup_idle(const Cli& cli, std::shared_ptr<SystemSignals> signals) {
  StartupIdle out{.signals = std::move(signals)};
  // tick() judges what the signals hold, so the sample has to be complete before it.
  co_await out.signals->sample();
  auto config = IdleConfig::from_env();
  // Set after from_env(), so the option, its default of 5 included, wins over an idle time the
  // environment may have given.
  config.idle_minutes = cli.idle_minutes;
  IdleMachine machine{.config = config};
  out.events = machine.tick(*out.signals);
  out.state = machine.state;
  out.idle_secs = machine.last_idle_secs;
  co_return out;
}

// Built in every mode but output only by the print-heartbeat one; no session sends it, so its
// sequence number can be a fixed 1.
Json startup_heartbeat(const std::string& node_id, const StartupIdle& idle) {
  NodeHeartbeat payload;
  payload.node_id = node_id;
  payload.seq = 1;
  payload.state = std::string(idle_state_text(idle.state));
  payload.seconds_since_user_input = idle.idle_secs;
  // One decimal: a reading of 12.34 goes out as 12.3.
  payload.metrics.cpu_pct = round_to(static_cast<double>(idle.signals->cpu_pct()), 1);
  std::vector<Json> events;
  for (const auto& event : idle.events) events.push_back(event.to_json());
  payload.events = std::move(events);
  return Envelope<NodeHeartbeat>("node.heartbeat", std::move(payload)).serialize();
}

Json dry_run_summary(const NodeHello& hello, const Json& hello_value, const StartupIdle& idle) {
  // Judged from the state alone: Idle and Working give true, every other state, Active included,
  // gives false.
  bool accepts = idle.state == IdleState::Idle || idle.state == IdleState::Working;
  Json facilities = Json::array();
  for (const auto& facility : hello.runtimes.facilities) facilities.push_back(facility.serialize());
  Json summary = {
      {"accepts_new_tasks", accepts},
      {"benchmark", hello.benchmark.serialize()},
      {"device_fingerprint", hello.device_fingerprint.value_or("")},
      {"facilities", std::move(facilities)},
      {"hello", hello_value},
      {"is_fullscreen_app", idle.signals->is_fullscreen_app()},
      {"node_id", hello.node_id},
      {"on_battery", idle.signals->on_battery()},
      {"seconds_since_user_input", idle.idle_secs},
      {"state", std::string(idle_state_text(idle.state))},
  };
  // Log lines go to standard error, so this one does not mix with JSON written to standard output.
  log_fmt("dry-run：state={} 可接单={} 空闲={}s 电池={}", idle_state_text(idle.state), accepts, idle.idle_secs,
          idle.signals->on_battery());
  return summary;
}

}  // namespace

std::string machine_summary(const HardwareProfile& profile) {
  const auto& hw = profile.hardware;
  // Only the first GPU is named, and the empty check guards gpus[0].
  std::string gpu = hw.gpus.empty() ? std::string("无 GPU")
                                    : fmt::format("{} ({}MB 策略显存)", hw.gpus[0].model, hw.gpus[0].vram_mb);
  return fmt::format("{} · {} 核 · {}MB 内存 · {} · {}", hw.cpu.model, hw.cpu.physical_cores, hw.memory.total_mb, gpu,
                     profile.host.os);
}

// Has to come out the same on every run: load_node_identity() derives the id from it when there is
// neither an option nor a valid stored id, so another separator or field order would change what a
// machine without its node_id file derives from.
std::string identity_text(const HardwareProfile& profile) {
  return fmt::format("{}|{}|{}", profile.host.os, profile.hardware.cpu.model, profile.serial.value_or("no-serial"));
}

// Takes the options by value, so the coroutine owns them across every co_await; the pool is only
// referenced and must outlive the run.
asio::awaitable<Result<void>> run_agent(Cli cli, BlockingPool& pool) {
  if (auto checked = check_cli(cli); !checked) co_return checked;

  // The state folder first, resolved once: everything after it is handed this value. With
  // --state-dir, OSTREL_HOME says the same to whatever the process starts.
  if (cli.state_dir) {
    std::error_code ec;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(*cli.state_dir, ec);
    if (ec)
      co_return std::unexpected(
          Failure(ec.message()).context("创建状态目录 " + path_to_utf8(*cli.state_dir) + " 失败"));
    set_env("OSTREL_HOME", path_to_utf8(*cli.state_dir));
  }
  const StateFolder state = cli.state_dir ? StateFolder(*cli.state_dir) : StateFolder::from_environment();
  auto work_dir = cli.work_dir.value_or(state.default_work_dir());

  auto profile = hardware_profile();
  if (!profile) co_return std::unexpected(Failure::from(profile.error()).context("硬件画像采集失败"));
  log_fmt("本机：{}", machine_summary(*profile));

  auto benchmark = startup_benchmark(state);

  // The agent's one HTTP client, for the probes, the monitor and every shard.
  auto http = http_client_new();
  if (!http) co_return std::unexpected(Failure::from(http.error()).context("创建 HTTP 客户端失败"));
  auto probes = startup_probes(cli);
  auto facilities = co_await probe_facilities(*http, std::move(probes), PROBE_TIMEOUT_MS);
  log_facilities(facilities);

  auto fingerprint = device_fingerprint(*profile);
  // Can write the node_id file even in a print or dry-run mode, when no id was given and none
  // valid is stored.
  auto identity = load_node_identity(state, cli.node_id, fingerprint, identity_text(*profile), cli.display_name,
                                     cli.account_email);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  log_fmt("node_id = {}（指纹 {}）", identity->node_id, identity->fingerprint);

  // The facilities are copied here because the Agent takes the original list below; moving them
  // now would leave it an empty one. The benchmark has no later use and is moved.
  auto hello = build_hello(cli, *identity, *profile, facilities, std::move(benchmark));
  Json hello_value = Envelope<NodeHello>(hello).serialize();

  auto signals = startup_signals(cli, pool);
  auto idle = co_await startup_idle(cli, signals);
  Json heartbeat_value = startup_heartbeat(identity->node_id, idle);

  switch (choose_mode(cli)) {
    case Mode::PrintHello: co_return write_json_output(cli.out, hello_value);
    case Mode::PrintHeartbeat: co_return write_json_output(cli.out, heartbeat_value);
    case Mode::DryRun: co_return write_json_output(cli.out, dry_run_summary(hello, hello_value, idle));
    case Mode::Once:
    case Mode::Normal: break;
  }

  (void)ensure_state_home(state);  // the writes that need it report their own failures
  // Comes after the printing modes have returned, so they leave no work folder behind, and before
  // any connection, so an unwritable folder ends the run without the hub seeing the node.
  if (auto writable = probe_writable(work_dir); !writable) co_return writable;
  auto agent = Agent::create(AgentInit{identity->node_id, std::move(facilities), hello_value}, state, work_dir,
                             cli.idle_minutes, *http, *signals, pool);

  ClientConfig config;
  config.hub_url = cli.hub;
  config.node_id = identity->node_id;
  config.hello = agent->hello();
  config.handler = agent;
  config.heartbeat = agent;

  // One session without the monitor. An answer with accepted=false is logged and still counts as
  // success; only a session that fails gives an error.
  if (cli.once) {
    auto ack = co_await run_once_session(config);
    if (!ack) co_return std::unexpected(Failure::from(ack.error()));
    log_fmt("--once 完成：accepted={} node_status={} credibility={}", ack->accepted, ack->node_status,
            debug_optional_number(ack->credibility));
    co_return Result<void>{};
  }

  // The monitor has to be started first, since session_loop() does not come back to this line in
  // normal running.
  co_await spawn_monitor(agent);
  log_fmt("连接 {} …", cli.hub);
  co_await session_loop(config);
  co_return Result<void>{};
}

}  // namespace ostrel
