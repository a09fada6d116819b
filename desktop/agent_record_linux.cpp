#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "base/files.hpp"
#include "desktop/agent_record.hpp"

namespace ostrel::desktop {
namespace {

// Field 22 of /proc/<pid>/stat. The fields are counted after the name (field 2), which stands
// in parentheses and may itself hold blanks and parentheses.
std::optional<std::uint64_t> start_time_of(std::uint64_t pid) {
  auto stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(name_end + 1);
  // rest is " S ppid ...": each step moves from the blank before one field to the blank before
  // the next, from the state (field 3) to the start time.
  for (int field = 3; field < 22; ++field) {
    auto blank = rest.find(' ', 1);
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank);
  }
  rest.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  return value;
}

// Through the system calls themselves: the C library's wrappers are newer than some systems
// that have the calls (and its header of them lacks C linkage in some releases).
int open_pidfd(std::uint64_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

int send_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;  // a failed poll counts as ended
}

}  // namespace

std::optional<RecordedAgent> identify_process(std::uint64_t pid) {
  auto start_time = start_time_of(pid);
  if (!start_time) return std::nullopt;
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  return RecordedAgent{pid, *start_time, std::move(executable)};
}

std::optional<AdoptedAgent> AdoptedAgent::adopt(const RecordedAgent& record) {
  // The descriptor is taken before the identity is checked: if the check finds the recorded
  // process, the id was still its own when the descriptor was taken.
  int pidfd = open_pidfd(record.pid);
  if (pidfd < 0 && errno != ENOSYS) return std::nullopt;
  if (identify_process(record.pid) != record) {
    if (pidfd >= 0) ::close(pidfd);
    return std::nullopt;
  }
  return AdoptedAgent(record, pidfd);
}

AdoptedAgent::AdoptedAgent(AdoptedAgent&& other) noexcept
    : record_(std::move(other.record_)), pidfd_(std::exchange(other.pidfd_, -1)) {}

AdoptedAgent& AdoptedAgent::operator=(AdoptedAgent&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    record_ = std::move(other.record_);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

AdoptedAgent::~AdoptedAgent() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool AdoptedAgent::running() const {
  // The descriptor turns readable when the process ends, reaped by its parent or not.
  if (pidfd_ >= 0) return !readable(pidfd_);
  return identify_process(record_.pid) == record_;
}

void AdoptedAgent::kill_and_wait() {
  if (pidfd_ >= 0) {
    if (send_kill(pidfd_) != 0) return;  // ended already
    pollfd entry{pidfd_, POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  // Without process descriptors the id is checked before the signal; the window between the two
  // is the system's, as small as it gets.
  if (!running()) return;
  ::kill(static_cast<pid_t>(record_.pid), SIGKILL);
  // Not our child: its end is seen only as its identity going away.
  while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace ostrel::desktop
