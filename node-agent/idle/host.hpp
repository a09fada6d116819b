#pragma once
// The host readings of one sampling round, one platform's way each. Every read answers
// nothing when it fails, and the signals then apply their fixed fallbacks.
//
// Each read blocks its caller: the signals run them on the blocking pool's monitor lane, the CPU
// read on any thread, the two display reads (input idle time, full screen) one at a time and the
// battery read one at a time, also when two sets of signals share the host. A read of one kind
// may so overlap a hung read of another.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "idle/cpu_usage.hpp"

namespace ostrel {

class HostReader {
 public:
  virtual ~HostReader() = default;
  virtual std::optional<CpuTimes> cpu_times() = 0;
  virtual std::optional<std::uint64_t> input_idle_secs() = 0;
  virtual std::optional<bool> on_battery() = 0;
  // Whether an application in front fills the screen; the one read whose failures count.
  virtual std::optional<bool> fullscreen_app() = 0;
  // How long a display or battery read may take, from its start, before it counts as failed.
  virtual std::chrono::milliseconds read_limit() const = 0;
};

// This platform's reader; defined in the platform's host_<os>.cpp.
std::unique_ptr<HostReader> make_host_reader();

}  // namespace ostrel
