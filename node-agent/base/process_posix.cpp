#include "base/process_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <thread>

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
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The environment of a child: ours less the removals, with the additions replacing variables of
// the same name.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& additions,
                                           const std::vector<std::string>& removals = {}) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable = *entry;
    std::string_view name = variable.substr(0, variable.find('='));
    bool replaced = std::ranges::any_of(additions, [&](const auto& addition) { return addition.first == name; }) ||
                    std::ranges::find(removals, name) != removals.end();
    if (!replaced) out.emplace_back(variable);
  }
  for (const auto& [name, value] : additions) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// What the child's standard streams become: a descriptor of ours to put there, or the null
// device (kNull), or the same as ours (kInherit).
constexpr int kNull = -1;
constexpr int kInherit = -2;

struct Streams {
  int input = kInherit;
  int output = kNull;
  int error = kNull;
};

std::expected<pid_t, std::error_code> spawn(const SpawnOptions& options, Streams streams) {
  const std::filesystem::path& program = options.program;
  const std::optional<std::filesystem::path>& working_folder = options.working_folder;
  std::vector<std::string> argv_texts{options.argv0.value_or(program.string())};
  argv_texts.insert(argv_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<std::string> env_texts = child_environment(options.environment, options.removed_environment);
  std::vector<char*> envp = pointers_to(env_texts);

  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) return std::unexpected(posix::error_of(error));
  posix_spawnattr_t attributes;
  if (int error = posix_spawnattr_init(&attributes); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(posix::error_of(error));
  }
  auto put = [&](int target, int source, int null_mode) {
    if (source == kInherit) return 0;
    if (source == kNull) return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_mode, 0);
    return posix_spawn_file_actions_adddup2(&actions, source, target);
  };
  int error = put(STDIN_FILENO, streams.input, O_RDONLY);
  if (error == 0) error = put(STDOUT_FILENO, streams.output, O_WRONLY);
  if (error == 0) error = put(STDERR_FILENO, streams.error, O_WRONLY);
  if (error == 0 && working_folder) {
    error = posix_spawn_file_actions_addchdir_np(&actions, working_folder->c_str());
  }
  if (error == 0 && !posix::close_other_descriptors(actions, attributes)) error = EINVAL;
  pid_t pid = 0;
  if (error == 0) error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(posix::error_of(error));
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

bool process_is_running(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 only asks; a process of another user answers EPERM and runs all the same.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::error_code posix::error_of(int code) { return {code, std::generic_category()}; }

ExitStatus posix::exit_status_of(int status) {
  if (WIFEXITED(status)) return {ExitStatus::Kind::Exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {ExitStatus::Kind::Signalled, WTERMSIG(status)};
  return {};
}

void PipeReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::size_t, std::error_code> PipeReader::read(char* buffer, std::size_t size) {
  while (true) {
    ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(posix::error_of(errno));
  }
}

std::expected<Child, std::error_code> Child::spawn(const SpawnOptions& options) {
  Streams streams;
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (options.input == SpawnOptions::Input::Null) streams.input = kNull;
  if (options.input == SpawnOptions::Input::Pipe) {
    int in[2];
    if (!posix::open_pipe(in)) return std::unexpected(posix::error_of(errno));
    in_read = Fd(in[0]);
    in_write = Fd(in[1]);
    streams.input = in_read.get();
  }
  if (options.pipe_output) {
    int out[2], err[2];
    if (!posix::open_pipe(out)) return std::unexpected(posix::error_of(errno));
    out_read = Fd(out[0]);
    out_write = Fd(out[1]);
    if (!posix::open_pipe(err)) return std::unexpected(posix::error_of(errno));
    err_read = Fd(err[0]);
    err_write = Fd(err[1]);
    streams.output = out_write.get();
    streams.error = err_write.get();
  }
  auto pid = ostrel::spawn(options, streams);
  if (!pid) return std::unexpected(pid.error());
  Child child(*pid);
  if (options.input == SpawnOptions::Input::Pipe) child.stdin_ = PipeWriter(in_write.release());
  if (options.pipe_output) {
    child.stdout_ = PipeReader(out_read.release());
    child.stderr_ = PipeReader(err_read.release());
  }
  return child;  // our write ends close here, so the readers see the end when the child's do
}

// A child nobody waits for would stay a zombie until we exit; a detached waiter reaps it.
void Child::reap_in_background() {
  if (reaped_ || pid_ < 0) return;
  reaped_ = true;
  std::thread([pid = pid_] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (reaped_) return std::unexpected(posix::error_of(ECHILD));
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return std::nullopt;
    if (done == pid_) {
      reaped_ = true;
      return posix::exit_status_of(status);
    }
    if (errno == ECHILD) {  // reaped by someone else (SIGCHLD ignored): ended, status unknown
      reaped_ = true;
      return ExitStatus{};
    }
    if (errno != EINTR) return std::unexpected(posix::error_of(errno));
  }
}

void Child::kill_and_wait() {
  if (reaped_ || pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void Child::signal(int number) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, number);
}

void Child::wait_ended() {
  if (reaped_ || pid_ < 0) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void PipeWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::error_code> PipeWriter::write_all(std::string_view text) {
  // A reader that has gone would raise SIGPIPE and end this process: the signal is held back
  // for this thread during the write, and one it raised is taken before it is let go.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  std::error_code failure;
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = posix::error_of(errno);
      if (errno == EPIPE) {
        timespec none{};
        sigtimedwait(&pipe_signal, nullptr, &none);
      }
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (failure) return std::unexpected(failure);
  return {};
}

int posix::millis_until(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::optional<ToolRun> run_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                std::chrono::milliseconds timeout) {
  Deadline deadline = std::chrono::steady_clock::now() + timeout;
  int ends[2];
  if (!posix::open_pipe(ends)) return std::nullopt;
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);

  SpawnOptions options;
  options.program = program;
  options.arguments = arguments;
  auto pid = spawn(options, {.input = kNull, .output = write_end.get(), .error = kNull});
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
