#include "bench/agent/process_stats.hpp"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "base/files.hpp"

namespace ostrel::bench {
namespace {

// The number after "Name:" in /proc/<pid>/status or smaps_rollup; 0 when the line is absent.
std::uint64_t field_number(const std::string& text, const std::string& name) {
  auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + name.size() + 2));
}

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The inodes of the process's sockets, from the "socket:[<inode>]" links of its descriptors.
std::optional<std::set<std::string>> socket_inodes(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator fds(proc_path(pid, "fd"), error);
  if (error) return std::nullopt;
  std::set<std::string> inodes;
  for (const auto& fd : fds) {
    auto target = std::filesystem::read_symlink(fd.path(), error).string();
    if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Rows of /proc/net/tcp or tcp6 in the ESTABLISHED state (01) whose remote port is the port
// and whose inode is one of the set.
std::size_t count_established(const std::string& table, std::uint16_t remote_port,
                              const std::set<std::string>& inodes) {
  std::istringstream rows(table);
  std::string row;
  std::getline(rows, row);  // the column names
  std::size_t count = 0;
  while (std::getline(rows, row)) {
    std::istringstream columns(row);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(columns >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    auto port = std::stoul(remote.substr(remote.rfind(':') + 1), nullptr, 16);
    if (state == "01" && port == remote_port && inodes.contains(inode)) ++count;
  }
  return count;
}

}  // namespace

std::optional<ProcessStats> read_process_stats(pid_t pid) {
  auto status = read_file_text(proc_path(pid, "status"));
  auto stat = read_file_text(proc_path(pid, "stat"));
  if (!status || !stat) return std::nullopt;
  ProcessStats out;
  out.rss_kb = field_number(*status, "VmRSS");
  out.peak_rss_kb = field_number(*status, "VmHWM");
  out.threads = field_number(*status, "Threads");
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

std::optional<std::uint64_t> read_private_kb(pid_t pid) {
  auto rollup = read_file_text(proc_path(pid, "smaps_rollup"));
  if (!rollup) return std::nullopt;
  return field_number(*rollup, "Private_Clean") + field_number(*rollup, "Private_Dirty");
}

std::optional<std::size_t> established_connections_to(pid_t pid, std::uint16_t remote_port) {
  auto inodes = socket_inodes(pid);
  if (!inodes) return std::nullopt;
  std::size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    count += count_established(read_file_text(table).value_or(""), remote_port, *inodes);
  }
  return count;
}

}  // namespace ostrel::bench
