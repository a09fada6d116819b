#include <fcntl.h>
#include <sys/event.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/process_posix.hpp"

namespace ostrel::posix {

// macOS has no pipe2. The window between pipe and fcntl is harmless here: every spawn of ours
// starts with POSIX_SPAWN_CLOEXEC_DEFAULT, so a child inherits only what it is handed.
bool open_pipe(int ends[2]) {
  if (::pipe(ends) != 0) return false;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
}

bool close_other_descriptors(posix_spawn_file_actions_t&, posix_spawnattr_t& attributes) {
  short flags = 0;
  if (::posix_spawnattr_getflags(&attributes, &flags) != 0) return false;
  return ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT)) == 0;
}

std::optional<ChildEnd> wait_for_exit(pid_t pid, Deadline deadline) {
  int queue = ::kqueue();
  if (queue < 0) return std::nullopt;
  struct kevent watch;
  EV_SET(&watch, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  struct kevent fired;
  int ready = 0;
  do {
    int ms = millis_until(deadline);
    timespec left{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000L};
    ready = ::kevent(queue, &watch, 1, &fired, 1, &left);
  } while (ready < 0 && errno == EINTR);
  ::close(queue);
  if (ready <= 0) return std::nullopt;
  // A watch that could not be set up comes back as an event with EV_ERROR; ESRCH means the
  // child had already ended, so the wait below returns at once. Any other error: don't block.
  if ((fired.flags & EV_ERROR) != 0 && fired.data != ESRCH) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == ECHILD) return ChildEnd{};  // reaped by someone else: it has ended
    if (errno != EINTR) return std::nullopt;
  }
  return ChildEnd{status};
}

}  // namespace ostrel::posix
