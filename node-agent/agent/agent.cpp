#include "agent/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/allocator.hpp"
#include "base/log.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "runner/convert.hpp"
#include "runtime/outcome.hpp"
#include "runtime/shard_executor.hpp"
#include "runtime/task_error.hpp"

namespace ostrel {
namespace asio = boost::asio;

namespace {

// The endpoint of the first reachable facility of the given kinds, in list order. The search
// stops at that entry even when it gives no endpoint.
std::string first_reachable_endpoint(const std::vector<Facility>& facilities,
                                     std::initializer_list<std::string_view> kinds, std::string fallback) {
  for (const auto& facility : facilities) {
    if (!facility.reachable) continue;
    for (auto kind : kinds) {
      if (facility.kind == kind) return facility.endpoint.value_or(std::move(fallback));
    }
  }
  return fallback;
}

bool accepts_new_shard(IdleState state, std::size_t running) {
  switch (state) {
    case IdleState::Idle:
    case IdleState::Working: return true;
    case IdleState::Active: return running == 0;
    case IdleState::Gated:
    case IdleState::Yield:
    case IdleState::Preempting: return false;
  }
  return false;
}

// Only a finished verdict is final; a stopped shard's stored result asks for another run.
bool is_final_result(const Json& stored) {
  static const auto pointer = Json::json_pointer("/payload/status");
  if (!stored.is_object() || !stored.contains(pointer) || !stored.at(pointer).is_string()) return false;
  const auto& text = stored.at(pointer).get_ref<const std::string&>();
  return text == "succeeded" || text == "failed";
}

// A stored payload as the record of a new envelope: written back exactly as it was stored.
struct StoredPayload {
  Json value;

  Json serialize() const { return value; }
  bool operator==(const StoredPayload&) const = default;
};

// The answer to an assignment whose key holds a final result. The stored envelope went out
// already, so the hub has seen its message id: the answer is a new envelope with an id and a
// time stamp of its own. Its payload is the stored one under the ids of the assignment in
// hand, which may be a later attempt, so the hub matches the answer to what it asked.
Json repeat_answer(const Json& stored, const std::string& task_id, std::uint32_t attempt, std::uint32_t shard_index) {
  Json payload = stored.at("payload");
  payload["task_id"] = task_id;
  payload["attempt"] = attempt;
  payload["shard_index"] = shard_index;
  return Envelope<StoredPayload>("task.result", StoredPayload{std::move(payload)}).serialize();
}

// The shard's outcome even when the executor throws (a failed allocation, say): the registry,
// the store and the idle machine must never keep a shard that no longer runs, and the hub must
// still learn that it ended.
asio::awaitable<ShardOutcome> run_shard_to_an_outcome(const Executor& executor, const ShardTask& task,
                                                      ProgressSink progress, const CancelCheck& flags) {
  ShardStart start = ShardStart::now(Reproducibility{});
  std::optional<std::string> thrown;
  try {
    co_return co_await executor.run_shard(task, std::move(progress), flags);
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  auto error = TaskError::from_kind(TaskErrorKind::Internal).with_detail(std::move(*thrown));
  co_return OutcomeBuilder(start).status(ShardStatus::Failed).error(std::move(error)).build();
}

void log_events(std::string_view prefix, const std::vector<IdleEvent>& events) {
  for (const auto& event : events) {
    log_fmt("{}{} {}", prefix, idle_event_kind_text(event.kind), event.detail.value_or(""));
  }
}

}  // namespace

Agent::Agent(AgentInit init, Dependencies dependencies)
    : node_id_(std::move(init.node_id)),
      facilities_(std::move(init.facilities)),
      hello_(std::move(init.hello)),
      probes_(default_probes()),
      http_(std::move(dependencies.http)),
      idle_machine_{.config = dependencies.idle_config, .clock = std::move(dependencies.clock)},
      signals_(std::move(dependencies.signals)),
      pool_(dependencies.pool),
      runner_(std::make_shared<Runner>(std::move(dependencies.executor),
                                       IdempotencyStore::open(dependencies.state))) {}

ExecutorConfig Agent::executor_config(const AgentInit& init, StateFolder state, std::filesystem::path work_dir) {
  ExecutorConfig config;
  config.state = std::move(state);
  config.comfy_url = first_reachable_endpoint(init.facilities, {"comfyui"}, config.comfy_url);
  config.llm_url = first_reachable_endpoint(init.facilities, {"llama_cpp", "ollama", "lumfer"}, config.llm_url);
  config.work_dir = std::move(work_dir);
  auto vram = Json::json_pointer("/payload/hardware/gpus/0/vram_mb");
  if (init.hello.is_object() && init.hello.contains(vram) && init.hello.at(vram).is_number_unsigned()) {
    config.vram_mb = init.hello.at(vram).get<std::uint64_t>();
  }
  return config;
}

std::shared_ptr<Agent> Agent::create(AgentInit init, StateFolder state, std::filesystem::path work_dir,
                                     std::uint64_t idle_minutes, SharedHttpTransport http,
                                     const SystemSignals& startup_signals, BlockingPool& pool) {
  auto idle_config = IdleConfig::from_env();
  idle_config.idle_minutes = idle_minutes;
  auto config = executor_config(init, state, std::move(work_dir));
  Dependencies dependencies{
      .http = http,
      .executor = std::make_shared<ShardExecutor>(std::move(config), http, pool),
      .state = std::move(state),
      .signals = startup_signals.with_same_host(fullscreen_probe_from_env()),
      .pool = pool,
      .idle_config = idle_config,
  };
  return std::make_shared<Agent>(std::move(init), std::move(dependencies));
}

asio::awaitable<std::expected<void, TransportError>> Agent::on_assign(TaskAssign assign, OutboundSender sender) {
  // Nothing is looked at before the caller runs the operation; the handle keeps the agent alive.
  auto self = shared_from_this();
  co_await self->handle_assignment(std::move(assign), std::move(sender));
  co_return std::expected<void, TransportError>{};
}

std::expected<void, TransportError> Agent::on_cancel(TaskCancel cancel) {
  log_fmt("收到 task.cancel：{} {}", cancel.task_id, debug_optional(cancel.reason));
  runner_->cancel(cancel);
  return {};
}

asio::awaitable<void> Agent::handle_assignment(TaskAssign assign, OutboundSender sender) {
  const std::string task_id = assign.task_id;
  const std::uint32_t attempt = assign.attempt;
  const std::uint32_t shard_index = assign.shard.index;

  // A key answered before is looked up first, so that a repeat never disturbs the tracking of
  // the shard that is running. A finished verdict is sent again (the first send may have gone
  // down with its session); a stopped shard's result is not final, and the shard runs again.
  // The store's files are read and written on the blocking pool.
  auto lookup = [&store = runner_->store(), &key = assign.idempotency_key] { return store.load(key); };
  if (auto stored = co_await pool_.run(std::move(lookup)); stored && is_final_result(stored->result)) {
    sender.send(Outbound::raw(repeat_answer(stored->result, task_id, attempt, shard_index)));
    log_fmt("分片 {} 结束：Duplicate {{ cached: {} }}", task_id, to_compact(stored->result));
    co_return;
  }

  // Decide, mark started and register in one hold of the idle lock, so two assignments that
  // arrive together cannot both pass the "only when none runs" rule.
  CancelFlags flags;
  IdleState state{};
  std::size_t running = 0;
  bool accepted = false;
  {
    std::lock_guard lock(idle_mutex_);
    state = idle_machine_.state;
    running = runner_->running_count();
    accepted = accepts_new_shard(state, running);
    if (accepted) {
      idle_machine_.task_started(task_id);
      runner_->register_flags(task_id, flags);
    }
  }

  if (!accepted) {
    auto state_text = idle_state_text(state);
    log_fmt("state={}（在跑 {} 片）→ 退回派发 {}", state_text, running, task_id);
    auto error = TaskError::from_kind(TaskErrorKind::PreemptedByHost)
                     .with_detail(fmt::format("节点当前 state={}，不接新分片", state_text));
    auto refusal = refused_task_result(task_id, attempt, shard_index, error);
    sender.send(Outbound::result(Envelope<TaskResult>("task.result", std::move(refusal))));
    co_return;
  }

  auto task = build_shard_input(assign);
  ProgressSink progress = [sender, task_id, attempt, shard_index](ProgressUpdate update) mutable {
    auto message = task_progress_from_update(task_id, attempt, shard_index, std::move(update));
    sender.send(Outbound::progress(Envelope<TaskProgress>("task.progress", std::move(message))));
  };
  auto outcome = co_await run_shard_to_an_outcome(runner_->executor(), task, std::move(progress), flags);

  // Leave the registry, store, send, and only then tell the idle machine.
  runner_->unregister(task_id, flags);
  Envelope<TaskResult> result("task.result", task_result_from_outcome(task_id, attempt, shard_index, outcome));
  auto keep = [&store = runner_->store(), &key = assign.idempotency_key, record = result.serialize()]() mutable {
    (void)store.store(key, std::move(record));  // a lost record only means a rerun
  };
  co_await pool_.run(std::move(keep));
  std::string status = result.payload.status;
  sender.send(Outbound::result(std::move(result)));
  finish_task();
  log_fmt("分片 {} 结束：Executed {{ status: {} }}", task_id, debug_quoted(status));
}

void Agent::finish_task() {
  note_memory_freed();
  std::lock_guard lock(idle_mutex_);
  log_events("", idle_machine_.task_finished());
}

Envelope<NodeHeartbeat> Agent::heartbeat() {
  std::uint64_t seq = heartbeat_seq_.fetch_add(1) + 1;
  std::vector<Json> events;
  NodeHeartbeat payload;
  {
    std::lock_guard lock(idle_mutex_);
    for (const auto& event : std::exchange(idle_machine_.events, {})) events.push_back(event.to_json());
    payload.state = std::string(idle_state_text(idle_machine_.state));
    payload.current_task_id = idle_machine_.task_id;
    payload.seconds_since_user_input = idle_machine_.last_idle_secs;
  }
  payload.node_id = node_id_;
  payload.seq = seq;
  payload.metrics.cpu_pct = round_to(static_cast<double>(signals_->cpu_pct()), 1);
  payload.events = std::move(events);
  return Envelope<NodeHeartbeat>("node.heartbeat", std::move(payload));
}

asio::awaitable<void> Agent::sample_host() { co_await signals_->sample(); }

asio::awaitable<void> Agent::monitor_tick() {
  co_await signals_->sample();
  std::vector<IdleEvent> events;
  IdleState state{};
  {
    std::lock_guard lock(idle_mutex_);
    events = idle_machine_.tick(*signals_);
    state = idle_machine_.state;
  }
  // Raised on every tick while preempting, so a shard registered meanwhile is reached too.
  if (state == IdleState::Preempting) runner_->preempt_all();
  log_events("状态事件 ", events);
  // glibc keeps what a burst of shards or a large frame freed in the arenas of the threads that
  // freed it; an agent that has become idle hands it back. At most once a second, and only after
  // such work; on the monitor's lane, so a trim never waits for shard work.
  if (runner_->running_count() == 0 && take_memory_freed_note()) {
    co_await pool_.run(release_free_memory, BlockingPool::Lane::Monitor);
  }
}

asio::awaitable<void> Agent::reprobe_facilities() {
  auto results = co_await probe_facilities(http_, probes_, PROBE_TIMEOUT_MS);
  std::lock_guard lock(idle_mutex_);
  // The flag is read by nothing, and these events go nowhere.
  for (const auto& facility : results) (void)idle_machine_.set_facility(facility.kind, facility.reachable);
}

asio::awaitable<void> spawn_monitor(std::shared_ptr<Agent> agent) {
  co_await agent->sample_host();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_monitor(std::move(agent)), asio::detached);
}

asio::awaitable<void> run_monitor(std::shared_ptr<Agent> agent) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_sample = std::chrono::steady_clock::now();
  auto next_probe = next_sample;
  for (;;) {
    bool sample_first = next_sample <= next_probe;
    timer.expires_at(sample_first ? next_sample : next_probe);
    co_await timer.async_wait(asio::use_awaitable);
    if (sample_first) {
      co_await agent->monitor_tick();
      next_sample += MONITOR_TICK;
    } else {
      co_await agent->reprobe_facilities();
      next_probe += FACILITY_REPROBE;
    }
  }
}

}  // namespace ostrel
