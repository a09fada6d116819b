#pragma once
// What the POSIX process launching needs of the kernel it runs on; process_linux.cpp and
// process_macos.cpp each give it in their kernel's own terms.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "base/process.hpp"

namespace ostrel::posix {

using Deadline = std::chrono::steady_clock::time_point;

// A pipe whose ends no child started meanwhile by another thread inherits: both ends are
// close-on-exec from the start, not from a later fcntl.
bool open_pipe(int ends[2]);

// Makes the spawn close every descriptor above standard error in the child, so it holds no
// pipe end or socket of ours even where another library forgot close-on-exec.
bool close_other_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes);

// How waiting for a child came out.
struct ChildEnd {
  // The wait status once the child is reaped; nothing when someone else reaped it first
  // (SIGCHLD ignored, say): it has ended, but how is unknown.
  std::optional<int> status;
};

// Waits for the child's end and reaps it. Nothing when the deadline came first or the wait
// failed: the child may still run and is left unreaped, for the caller to kill and reap.
std::optional<ChildEnd> wait_for_exit(pid_t pid, Deadline deadline);

std::error_code error_of(int code);

// A wait status as an ExitStatus.
ExitStatus exit_status_of(int status);

// Milliseconds left until the deadline, for poll and its kin; 0 once it has passed.
int millis_until(Deadline deadline);

}  // namespace ostrel::posix
