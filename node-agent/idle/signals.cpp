#include "idle/signals.hpp"

#include <limits>
#include <utility>

#include "base/env.hpp"
#include "base/log.hpp"

namespace ostrel {
namespace asio = boost::asio;
namespace {

// Seconds added per failed idle read: without a reading, the owner counts as away once the
// idle minutes' worth of samples have passed.
constexpr std::uint64_t kIdleFallbackStep = 5;
constexpr std::uint64_t kProbeFailureLimit = 3;

}  // namespace

bool fullscreen_probe_from_env() { return !env_text("OSTREL_NO_FULLSCREEN_PROBE"); }

SystemSignals::SystemSignals(bool fullscreen_probe, std::shared_ptr<HostReader> host, BlockingPool& pool)
    : host_(std::move(host)),
      pool_(pool),
      display_(pool, host_->read_limit()),
      battery_(pool, host_->read_limit()),
      fullscreen_probe_(fullscreen_probe) {}

std::shared_ptr<SystemSignals> SystemSignals::with_probe(bool fullscreen_probe, BlockingPool& pool) {
  return std::make_shared<SystemSignals>(fullscreen_probe, make_host_reader(), pool);
}

std::shared_ptr<SystemSignals> SystemSignals::with_same_host(bool fullscreen_probe) const {
  auto fresh = std::make_shared<SystemSignals>(fullscreen_probe, host_, pool_);
  fresh->display_ = display_;
  fresh->battery_ = battery_;
  return fresh;
}

asio::awaitable<void> SystemSignals::sample() {
  SignalSnapshot next;
  next.cpu_pct = co_await measure_cpu();
  next.idle_secs = co_await measure_idle_secs();
  next.on_battery = co_await measure_battery();
  next.fullscreen = co_await measure_fullscreen();
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = next;
}

asio::awaitable<float> SystemSignals::measure_cpu() {
  // Awaited to its end, so the job may use the signals themselves.
  auto job = [this] {
    std::lock_guard lock(reader_mutex_);
    return reader_.update(host_->cpu_times());
  };
  co_return co_await pool_.run(std::move(job), BlockingPool::Lane::Monitor);
}

asio::awaitable<std::uint64_t> SystemSignals::measure_idle_secs() {
  auto job = [host = host_] { return host->input_idle_secs(); };
  auto secs = co_await display_.read(std::move(job));
  if (secs) co_return *secs;
  std::uint64_t previous = read().idle_secs;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  co_return previous > kMax - kIdleFallbackStep ? kMax : previous + kIdleFallbackStep;
}

asio::awaitable<bool> SystemSignals::measure_battery() {
  auto job = [host = host_] { return host->on_battery(); };
  auto on_battery = co_await battery_.read(std::move(job));
  co_return on_battery.value_or(false);
}

asio::awaitable<bool> SystemSignals::measure_fullscreen() {
  if (!fullscreen_probe_.load()) co_return false;
  auto job = [host = host_] { return host->fullscreen_app(); };
  auto fullscreen = co_await display_.read(std::move(job));
  if (fullscreen) {
    probe_failures_.store(0);
    co_return *fullscreen;
  }
  std::uint64_t failures = probe_failures_.fetch_add(1) + 1;
  // The exchange lets exactly one round print, even when two sample at once.
  if (failures >= kProbeFailureLimit && fullscreen_probe_.exchange(false)) {
    log_fmt(
        "全屏探测连续 {} 次失败（未授予「自动化」权限？），已停用该探测；如需恢复请在「系统设置 → 隐私与安全性 → "
        "自动化」中授权后重启。",
        failures);
  }
  co_return false;
}

SignalSnapshot SystemSignals::read() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

std::uint64_t SystemSignals::seconds_since_user_input() const { return read().idle_secs; }
float SystemSignals::cpu_pct() const { return read().cpu_pct; }
std::optional<float> SystemSignals::gpu_pct() const { return std::nullopt; }
bool SystemSignals::on_battery() const { return read().on_battery; }
bool SystemSignals::is_fullscreen_app() const { return read().fullscreen; }

}  // namespace ostrel
