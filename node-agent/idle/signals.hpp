#pragma once
// The agent's host signals: one sampling round measures the host and stores a snapshot, and
// the idle machine's reads only copy from that snapshot.
//
// Every host read of a round is a job on the blocking pool's monitor lane, where shard work never
// queues; the round itself only awaits them. The display reads share one timed reader and the
// battery read has another, each limited to the host's read limit: a hung X server fails its
// readings, and those of later rounds at once, while holding one thread of the lane.
//
// Locks: the CPU reader's and the snapshot's are never held together; the reader's guards the
// CPU counter read, the snapshot's only a copy, and the other host reads run under neither.
// The idle machine reads the snapshot while its owner holds the machine's lock, so that lock
// always comes first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.hpp"
#include "idle/cpu_usage.hpp"
#include "idle/host.hpp"
#include "idle/machine.hpp"

namespace ostrel {

struct SignalSnapshot {
  std::uint64_t idle_secs = 0;  // since the last user input
  float cpu_pct = 0.0f;
  bool on_battery = false;
  bool fullscreen = false;
  bool operator==(const SignalSnapshot&) const = default;
};

// The full-screen probe is on unless OSTREL_NO_FULLSCREEN_PROBE is set to any valid text,
// the empty one included.
bool fullscreen_probe_from_env();

class SystemSignals final : public IdleSignals {
 public:
  // A zero snapshot until the first sample. With `fullscreen_probe` off, full screen is never
  // looked at. The host's reads run on the pool's monitor lane; the pool must outlive the signals.
  SystemSignals(bool fullscreen_probe, std::shared_ptr<HostReader> host, BlockingPool& pool);

  // This platform's host, probe as given.
  static std::shared_ptr<SystemSignals> with_probe(bool fullscreen_probe, BlockingPool& pool);

  // Signals of their own (a zero snapshot, CPU use measured afresh, a probe as given) over this
  // one's host and its two readers: the display's client still serves one read at a time, and a
  // hung read holds one thread of the lane for both sets.
  std::shared_ptr<SystemSignals> with_same_host(bool fullscreen_probe) const;

  // One round over the host, resuming on the caller's executor once every read has answered or
  // timed out. Failed reads fall back: idle time grows by 5 s, mains power, not full screen. The
  // third full-screen failure in a row turns the probe off for good, with one log line. One
  // round at a time: the fallbacks build on the round before.
  boost::asio::awaitable<void> sample();

  std::uint64_t seconds_since_user_input() const override;
  float cpu_pct() const override;
  std::optional<float> gpu_pct() const override;  // never measured
  bool on_battery() const override;
  bool is_fullscreen_app() const override;

 private:
  boost::asio::awaitable<float> measure_cpu();
  boost::asio::awaitable<std::uint64_t> measure_idle_secs();
  boost::asio::awaitable<bool> measure_battery();
  boost::asio::awaitable<bool> measure_fullscreen();
  SignalSnapshot read() const;

  // Shared with the reads, which may outlive the signals when one hangs.
  std::shared_ptr<HostReader> host_;
  BlockingPool& pool_;
  TimedReader display_;  // input idle time and full screen: the display's client is not thread-safe
  TimedReader battery_;
  std::mutex reader_mutex_;
  CpuUsage reader_;
  std::atomic<std::uint64_t> probe_failures_{0};
  mutable std::mutex snapshot_mutex_;
  SignalSnapshot snapshot_;
  std::atomic<bool> fullscreen_probe_;
};

}  // namespace ostrel
