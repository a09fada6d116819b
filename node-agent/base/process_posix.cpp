#include "base/process_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.hpp"
#include "base/text.hpp"

extern char** environ;

namespace ostrel {
namespace {

using posix::Deadline;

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

// The child gets the null device for standard input and error, the pipe's write end for its
// output, and nothing else of ours.
std::optional<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           int stdout_fd) {
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  std::vector<std::string> args = arguments;  // posix_spawn wants mutable strings
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  bool prepared = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO) == 0 &&
                  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                  posix::close_other_descriptors(actions, attributes);
  pid_t pid = 0;
  int error = prepared ? posix_spawn(&pid, name.c_str(), &actions, &attributes, argv.data(), environ) : -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::nullopt;
  return pid;
}

// Reads until end of file. The output is drained while the child runs: a child whose output
// fills the pipe would otherwise never exit.
bool read_to_end(int fd, Deadline deadline, std::string& out) {
  char buffer[8192];
  while (true) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&ready, 1, posix::millis_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // time is up, or poll failed
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

int posix::millis_until(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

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
  if (!posix::open_pipe(ends)) return std::nullopt;
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);

  auto pid = spawn(program, arguments, write_end.get());
  write_end.reset();  // so the read sees end of file when the child is done
  if (!pid) return std::nullopt;

  std::string out;
  // A tool closes its output just before it exits: the wait after the end of output is short,
  // and it blocks rather than polls.
  std::optional<posix::ChildEnd> end;
  if (read_to_end(read_end.get(), deadline, out)) end = posix::wait_for_exit(*pid, deadline);
  if (!end) {
    kill_and_reap(*pid);
    return std::nullopt;
  }
  int exit_status = end->status && WIFEXITED(*end->status) ? WEXITSTATUS(*end->status) : -1;
  return ToolRun{exit_status, repair_utf8(out)};
}

}  // namespace ostrel
