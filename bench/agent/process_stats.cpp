#include "bench/agent/process_stats.hpp"

#include <unistd.h>

#include <sstream>
#include <string>

#include "base/files.hpp"

namespace ostrel::bench {
namespace {

// The number after "Name:" in /proc/<pid>/status.
std::uint64_t status_number(const std::string& status, const std::string& name) {
  auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + name.size() + 2));
}

}  // namespace

std::optional<ProcessStats> read_process_stats(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  auto status = read_file_text(base + "/status");
  auto stat = read_file_text(base + "/stat");
  if (!status || !stat) return std::nullopt;
  ProcessStats out;
  out.rss_kb = status_number(*status, "VmRSS");
  out.peak_rss_kb = status_number(*status, "VmHWM");
  out.threads = status_number(*status, "Threads");
  // Fields 14 and 15 (utime, stime) follow the command name, which ends at the last ')'.
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stod(field);
  }
  out.cpu_s = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  return out;
}

}  // namespace ostrel::bench
