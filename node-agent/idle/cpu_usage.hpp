#pragma once
// Global CPU use from the kernel's cumulative time counters: the share of non-idle time
// between two readings.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel {

// Cumulative CPU time of all cores, in whatever tick the platform counts.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  bool operator==(const CpuTimes&) const = default;
};

// The aggregate "cpu" line of /proc/stat: user nice system idle iowait irq softirq steal.
// Idle and iowait count as idle; guest time is already inside user and nice. Kernels that
// list fewer columns give zeros for the missing ones, but the first four must be there.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

// Turns successive counter readings into a percentage. Holds the previous reading; the
// first one measures from zero, that is since boot.
class CpuUsage {
 public:
  // The use since the previous reading. A failed reading, one that shows no time passing, or
  // counters that went backwards keep the last percentage; the backward ones become the base.
  float update(std::optional<CpuTimes> now);

 private:
  CpuTimes previous_;
  float pct_ = 0.0f;
};

}  // namespace ostrel
