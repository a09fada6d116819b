#pragma once
// Starting programs. Two shapes: a host tool run for its output, bounded in time (a hanging
// tool must not stall the sampling round that waits for it), and a child that runs on after
// the call (the desktop's agent and ComfyUI), watched and ended by its owner.
//
// Every child gets only the descriptors it is handed: pipes are close-on-exec from their
// creation and everything above standard error is closed in the child, so no child holds
// another child's pipe end (which would keep a reader of that pipe from ever seeing its end).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrel {

// Starts the program (an absolute path, no PATH lookup) with the arguments, standard input
// and standard error on the null device, and collects its standard output until it exits.
// The output comes back as UTF-8 with invalid sequences replaced; the exit status is not
// looked at. Nothing when the program can't be started or has not finished within the
// timeout, in which case it is killed.
std::optional<std::string> run_with_timeout(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            std::chrono::milliseconds timeout);

// What a tool that ran to its end gave: its exit status (-1 when it was ended by a signal or
// its status could not be read) and its standard output, repaired as above.
struct ToolRun {
  int exit_status = -1;
  std::string output;

  bool operator==(const ToolRun&) const = default;
};

// run_with_timeout for callers that judge the exit status too.
std::optional<ToolRun> run_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                std::chrono::milliseconds timeout);

// The reading end of a child's output pipe. Reads block until bytes arrive or the pipe ends.
// It holds a descriptor on POSIX and a handle on Windows, whose handles fit in 32 bits.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader();
  PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeReader& operator=(PipeReader&& other) noexcept;

  bool is_open() const { return fd_ >= 0; }
  // Bytes read into buffer; 0 at the end of the pipe.
  std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t size);
  // Reads until the pipe ends, handing each piece to the sink as it comes.
  std::expected<void, std::error_code> read_to_end(const std::function<void(std::string_view)>& sink);
  void close();

 private:
  int fd_ = -1;
};

// The writing end of a child's input pipe.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(int fd) : fd_(fd) {}
  ~PipeWriter();
  PipeWriter(PipeWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeWriter& operator=(PipeWriter&& other) noexcept;

  bool is_open() const { return fd_ >= 0; }
  // Writes all of the text, blocking while the pipe is full. An error when the reader has gone
  // (on POSIX without the SIGPIPE that would end this process) or the write fails.
  std::expected<void, std::error_code> write_all(std::string_view text);
  void close();

 private:
  int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
  enum class Kind { Exited, Signalled, Unknown };
  Kind kind = Kind::Unknown;
  int code = 0;  // the exit code, or the signal number

  // "exit code: 1", "signal: 9"; an exit code with its highest bit set in hexadecimal
  // ("exit code: 0xC0000005"), as Windows status codes are read. "unknown" when someone else
  // reaped the child.
  std::string text() const;

  bool operator==(const ExitStatus&) const = default;
};

struct SpawnOptions {
  std::filesystem::path program;  // run as given: no PATH lookup
  // The name the program is told it was started by (its argv[0]); the program's path when not
  // given. A program found by a search of our own is still started by the bare name it answers to.
  std::optional<std::string> argv0;
  std::vector<std::string> arguments;
  // Set on top of this process's own environment, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // Variables of this process's own environment the child does not get (unless `environment`
  // sets them again).
  std::vector<std::string> removed_environment = {};
  std::optional<std::filesystem::path> working_folder;  // else this process's
  // Standard output and error each to a pipe of their own, or to the null device.
  bool pipe_output = true;
  // Standard input: ours, the null device, or a pipe whose writing end take_stdin() hands out.
  enum class Input { Inherit, Null, Pipe };
  Input input = Input::Inherit;
};

// A started child that runs on after the call. Once reaped, its pid is never signalled again:
// the system may have given it to another process. Destroying a Child neither kills nor waits
// for it; one that has not been reaped is reaped in the background when it ends.
class Child {
 public:
  static std::expected<Child, std::error_code> spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  std::uint64_t id() const { return static_cast<std::uint64_t>(pid_); }
  // The output pipes, to be handed to their readers; empty once taken or without pipe_output.
  PipeReader take_stdout() { return std::move(stdout_); }
  PipeReader take_stderr() { return std::move(stderr_); }
  // The input pipe's writing end; empty once taken or without Input::Pipe.
  PipeWriter take_stdin() { return std::move(stdin_); }

  // Without waiting: how it ended, or nothing while it runs. An error when the question fails.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Ends it at once (no notice, SIGKILL) and waits for its end; a child already reaped is left
  // alone.
  void kill_and_wait();
  // Sends the signal to a child not yet reaped. Windows has no signals: any number ends the
  // child at once, and try_wait then reads it as ended by that signal.
  void signal(int number);
  // Blocks until the child has ended, without reaping it, so another thread may still signal
  // it meanwhile: its id can't go to another process before the reap (try_wait).
  void wait_ended();

 private:
  explicit Child(int pid) : pid_(pid) {}
  void reap_in_background();

  int pid_ = -1;
  // Windows: the process handle, through which the waits and the ending go, so they reach this
  // process even after its id is given to another. Closed once reaped. Unused on POSIX.
  std::intptr_t handle_ = 0;
  bool reaped_ = false;
  int ended_by_signal_ = 0;  // Windows: the signal number signal() ended it with
  PipeReader stdout_;
  PipeReader stderr_;
  PipeWriter stdin_;
};

// This process's id, as the system numbers processes.
std::uint64_t current_process_id();

// Whether a process of that id runs now (it may be another program that got the id since).
// Signals nothing.
bool process_is_running(std::uint64_t pid);

}  // namespace ostrel
