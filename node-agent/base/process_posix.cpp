#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/text.hpp"

extern char** environ;

namespace ostrel {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::optional<pid_t> spawn(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments, int stdout_fd, int parent_end) {
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  std::vector<std::string> args = arguments;  // posix_spawn wants mutable strings
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, parent_end);
  pid_t pid = 0;
  int error = posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::nullopt;
  return pid;
}

int millis_until(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads until end of file. The output is drained while the child runs: a child whose output
// fills the pipe would otherwise never exit.
bool read_to_end(int fd, Deadline deadline, std::string& out) {
  char buffer[8192];
  while (true) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&ready, 1, millis_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // time is up, or poll failed
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// Polls for the exit every 10 ms: a child may close its output a little before it ends. The
// exit status goes to exit_status (-1 unless the child exited normally).
bool reaped_by(pid_t pid, Deadline deadline, int& exit_status) {
  exit_status = -1;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) exit_status = WEXITSTATUS(status);
      return true;
    }
    if (done < 0 && errno == ECHILD) return true;  // already reaped elsewhere
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::string> run_with_timeout(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            std::chrono::milliseconds timeout) {
  auto run = run_tool(program, arguments, timeout);
  if (!run) return std::nullopt;
  return std::move(run->output);
}

std::optional<ToolRun> run_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                std::chrono::milliseconds timeout) {
  Deadline deadline = std::chrono::steady_clock::now() + timeout;
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  // Our ends must not leak into children that other threads start (no pipe2 on every POSIX).
  ::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(write_end.get(), F_SETFD, FD_CLOEXEC);

  auto pid = spawn(program, arguments, write_end.get(), read_end.get());
  write_end.reset();  // so the read sees end of file when the child is done
  if (!pid) return std::nullopt;

  std::string out;
  int exit_status = -1;
  if (!read_to_end(read_end.get(), deadline, out) || !reaped_by(*pid, deadline, exit_status)) {
    kill_and_reap(*pid);
    return std::nullopt;
  }
  return ToolRun{exit_status, repair_utf8(out)};
}

}  // namespace ostrel
