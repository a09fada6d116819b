#pragma once
// What /proc says about another process: resident and private memory, threads, CPU time, and
// the TCP connections it holds open.

#include <sys/types.h>

#include <cstddef>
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

// Private_Clean + Private_Dirty from /proc/<pid>/smaps_rollup: the pages only this process
// maps, which is what it gives back when it frees memory (shared library pages are not). The
// kernel walks every mapping for it, so it is read at chosen moments, not in a sampling loop.
std::optional<std::uint64_t> read_private_kb(pid_t pid);

// How many of the process's sockets are ESTABLISHED TCP connections to this port on the
// loopback (IPv4 or IPv6): /proc/net/tcp{,6} matched against the socket inodes in
// /proc/<pid>/fd. Nothing once the process is gone.
std::optional<std::size_t> established_connections_to(pid_t pid, std::uint16_t remote_port);

}  // namespace ostrel::bench
