#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/process_posix.hpp"

namespace ostrel::posix {
namespace {

std::optional<ChildEnd> reap(pid_t pid, int options) {
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, options);
    if (done == pid) return ChildEnd{status};
    if (done == 0) return std::nullopt;  // WNOHANG and still running
    if (errno == ECHILD) return ChildEnd{};
    if (errno != EINTR) return std::nullopt;
  }
}

// Kernels before 5.3 have no process descriptors: look again every millisecond instead.
std::optional<ChildEnd> wait_by_polling(pid_t pid, Deadline deadline) {
  while (true) {
    if (auto status = reap(pid, WNOHANG)) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool open_pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

bool close_other_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t&) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
}

std::optional<ChildEnd> wait_for_exit(pid_t pid, Deadline deadline) {
  // The child is ours and unreaped, so its pid can't be reused before the descriptor opens.
  // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return wait_by_polling(pid, deadline);
  pollfd ended{.fd = process, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, millis_until(deadline));
  } while (ready < 0 && errno == EINTR);
  ::close(process);
  if (ready <= 0) return std::nullopt;
  return reap(pid, 0);  // it has ended: this wait returns at once
}

}  // namespace ostrel::posix
