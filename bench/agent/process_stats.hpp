#pragma once
// What /proc says about another process: resident memory, threads, CPU time.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace ostrel::bench {

struct ProcessStats {
  std::uint64_t rss_kb = 0;       // VmRSS
  std::uint64_t peak_rss_kb = 0;  // VmHWM, since the process started
  std::uint64_t threads = 0;
  double cpu_s = 0;  // user and system time so far
};

// Nothing once the process is gone.
std::optional<ProcessStats> read_process_stats(pid_t pid);

}  // namespace ostrel::bench
