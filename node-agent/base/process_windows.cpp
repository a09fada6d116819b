// Starting programs on Windows: CreateProcessW with CREATE_NO_WINDOW, so no console window
// flashes up when the agent, itself started without one, runs a tool.
//
// A child inherits every inheritable handle of ours unless told otherwise, which would let a
// tool hold another child's pipe end open. So our own ends are never inheritable, the ends a
// child gets are made inheritable only for its start, the start names them in an explicit
// handle list, and starts take turns so no other start sees them meanwhile.

#include "base/process.hpp"

#include <windows.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/win32.hpp"

namespace ostrel {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
    return *this;
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::optional<std::string>& argv0) {
  // The program's own name is read up to the next quote, without escapes.
  std::wstring line = L"\"" + (argv0 ? win32::widen(*argv0) : program.wstring()) + L"\"";
  for (const auto& argument : arguments) {
    line.push_back(L' ');
    win32::append_quoted(line, win32::widen(argument));
  }
  return line;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Ours less the removals, with the additions replacing variables of the same name (compared
// without case, as Windows does), as the double-NUL-terminated block CreateProcessW takes.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& additions,
                               const std::vector<std::string>& removals = {}) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : additions) wide.emplace_back(win32::widen(name), win32::widen(value));
  std::vector<std::wstring> removed;
  for (const auto& name : removals) removed.push_back(win32::widen(name));
  std::wstring block;
  if (wchar_t* ours = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = ours; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      std::wstring_view variable = entry;
      // Names may start with "=" (the per-drive current folders): the name ends at the next one.
      std::wstring_view name = variable.substr(0, variable.find(L'=', 1));
      bool replaced = false;
      for (const auto& addition : wide) replaced = replaced || same_name(addition.first, name);
      for (const auto& removal : removed) replaced = replaced || same_name(removal, name);
      if (!replaced) (block += variable).push_back(L'\0');
    }
    FreeEnvironmentStringsW(ours);
  }
  for (const auto& [name, value] : wide) ((block += name) += L"=" + value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

Handle open_null(bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// An inheritable duplicate of one of our handles, for a child's standard stream.
Handle inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Handle();
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

// The handles a child starts with; each is closed here once the child has its own.
struct ChildStreams {
  Handle input;
  Handle output;
  Handle error;
};

struct Started {
  Handle process;
  DWORD id = 0;
};

std::mutex& start_turns() {
  static std::mutex turns;
  return turns;
}

std::expected<Started, std::error_code> start(const SpawnOptions& options, ChildStreams& streams) {
  const std::filesystem::path& program = options.program;
  if (!streams.input) streams.input = open_null(false);
  if (!streams.output) streams.output = open_null(true);
  if (!streams.error) streams.error = open_null(true);
  if (!streams.input || !streams.output || !streams.error) return std::unexpected(win32::last_error());

  std::wstring line = command_line(program, options.arguments, options.argv0);
  std::wstring block = environment_block(options.environment, options.removed_environment);
  std::wstring folder = options.working_folder ? options.working_folder->wstring() : std::wstring();

  // The same handle may stand for two streams (the null device is opened per stream, so only
  // when a caller passes one twice); the list must not name it twice.
  HANDLE inherited[3] = {streams.input.get(), streams.output.get(), streams.error.get()};
  DWORD count = 1;
  for (HANDLE handle : {inherited[1], inherited[2]}) {
    bool seen = false;
    for (DWORD i = 0; i < count; ++i) seen = seen || inherited[i] == handle;
    if (!seen) inherited[count++] = handle;
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                          count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.input.get();
  startup.StartupInfo.hStdOutput = streams.output.get();
  startup.StartupInfo.hStdError = streams.error.get();
  startup.lpAttributeList = listed ? attributes : nullptr;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);

  PROCESS_INFORMATION info{};
  BOOL created = FALSE;
  DWORD error = 0;
  {
    std::lock_guard turn(start_turns());
    created = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                             folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
    error = GetLastError();
  }
  if (listed) DeleteProcThreadAttributeList(attributes);
  // The child has its own copies now.
  streams.input.reset();
  streams.output.reset();
  streams.error.reset();
  if (!created) return std::unexpected(win32::error_of(error));
  CloseHandle(info.hThread);
  return Started{Handle(info.hProcess), info.dwProcessId};
}

// A pipe whose reading end is ours and overlapped (so a read can wait with a time limit) and
// whose writing end is inheritable, for a child's output. Anonymous pipes can't be overlapped,
// so it is a named pipe with a name no one else uses.
bool open_overlapped_pipe(Handle& read_end, Handle& write_end) {
  static std::atomic<unsigned> serial{0};
  std::wstring name = win32::widen(fmt::format(R"(\\.\pipe\ostrel-{}-{})", GetCurrentProcessId(), serial++));
  read_end = Handle(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 1 << 16, 0, nullptr));
  if (!read_end) return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  write_end =
      Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(write_end);
}

DWORD millis_until(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// Reads until the pipe ends, waiting no longer than the deadline. The output is drained while
// the child runs: a child whose output fills the pipe would otherwise never exit.
bool read_to_end(HANDLE pipe, Deadline deadline, std::string& out) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  char buffer[8192];
  while (true) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, &overlapped)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return true;
      if (error != ERROR_IO_PENDING) return false;
      if (WaitForSingleObject(event.get(), millis_until(deadline)) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &got, TRUE);  // the buffer is ours again only after this
        return false;
      }
      if (!GetOverlappedResult(pipe, &overlapped, &got, FALSE)) return GetLastError() == ERROR_BROKEN_PIPE;
    }
    out.append(buffer, got);
  }
}

ExitStatus exit_status_of(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return {};
  return {ExitStatus::Kind::Exited, static_cast<int>(code)};
}

// What a child ended with when it was ended by us.
constexpr UINT kKilledExitCode = 1;

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

bool process_is_running(std::uint64_t pid) {
  if (pid == 0 || pid > std::numeric_limits<DWORD>::max()) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // A process we may not open runs all the same.
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

// The pipe handle is kept in the descriptor's int: Windows guarantees that handles fit in 32
// bits, so 64- and 32-bit processes can pass them to each other.

void PipeReader::close() {
  if (fd_ >= 0) CloseHandle(LongToHandle(fd_));
  fd_ = -1;
}

std::expected<std::size_t, std::error_code> PipeReader::read(char* buffer, std::size_t size) {
  DWORD got = 0;
  DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (ReadFile(LongToHandle(fd_), buffer, wanted, &got, nullptr)) return got;
  DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE) return 0;  // every writer has closed its end
  return std::unexpected(win32::error_of(error));
}

std::expected<Child, std::error_code> Child::spawn(const SpawnOptions& options) {
  ChildStreams streams;
  Handle in_write, out_read, err_read;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (options.input == SpawnOptions::Input::Inherit) streams.input = inheritable_copy(GetStdHandle(STD_INPUT_HANDLE));
  if (options.input == SpawnOptions::Input::Pipe) {
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return std::unexpected(win32::last_error());
    streams.input = Handle(read_end);
    in_write = Handle(write_end);
    SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);  // ours alone
  }
  if (options.pipe_output) {
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return std::unexpected(win32::last_error());
    out_read = Handle(read_end);
    streams.output = Handle(write_end);
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return std::unexpected(win32::last_error());
    err_read = Handle(read_end);
    streams.error = Handle(write_end);
    // Our reading ends stay ours alone.
    SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  }
  auto started = start(options, streams);
  if (!started) return std::unexpected(started.error());
  Child child(static_cast<int>(started->id));
  child.handle_ = reinterpret_cast<std::intptr_t>(started->process.release());
  if (in_write) child.stdin_ = PipeWriter(HandleToLong(in_write.release()));
  if (options.pipe_output) {
    child.stdout_ = PipeReader(HandleToLong(out_read.release()));
    child.stderr_ = PipeReader(HandleToLong(err_read.release()));
  }
  return child;
}

// Windows keeps no zombies: letting go of the handle is all that is left to do.
void Child::reap_in_background() {
  if (handle_ != 0) CloseHandle(as_handle(handle_));
  handle_ = 0;
  reaped_ = true;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (reaped_ || handle_ == 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  switch (WaitForSingleObject(as_handle(handle_), 0)) {
    case WAIT_TIMEOUT: return std::nullopt;
    case WAIT_OBJECT_0: {
      ExitStatus status = ended_by_signal_ != 0 ? ExitStatus{ExitStatus::Kind::Signalled, ended_by_signal_}
                                                : exit_status_of(as_handle(handle_));
      reap_in_background();
      return status;
    }
    default: return std::unexpected(win32::last_error());
  }
}

void Child::kill_and_wait() {
  if (reaped_ || handle_ == 0) return;
  TerminateProcess(as_handle(handle_), kKilledExitCode);
  WaitForSingleObject(as_handle(handle_), INFINITE);
  reap_in_background();
}

// Fails for a child that has just ended by itself, whose own status then stands.
void Child::signal(int number) {
  if (reaped_ || handle_ == 0) return;
  if (TerminateProcess(as_handle(handle_), kKilledExitCode)) ended_by_signal_ = number;
}

void Child::wait_ended() {
  if (reaped_ || handle_ == 0) return;
  WaitForSingleObject(as_handle(handle_), INFINITE);
}

void PipeWriter::close() {
  if (fd_ >= 0) CloseHandle(LongToHandle(fd_));
  fd_ = -1;
}

// A reader that has gone makes the write fail (no signal on Windows).
std::expected<void, std::error_code> PipeWriter::write_all(std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(LongToHandle(fd_), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      return std::unexpected(win32::last_error());
    }
    text.remove_prefix(written);
  }
  return {};
}

std::optional<ToolRun> run_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                std::chrono::milliseconds timeout) {
  Deadline deadline = std::chrono::steady_clock::now() + timeout;
  Handle read_end;
  ChildStreams streams;
  if (!open_overlapped_pipe(read_end, streams.output)) return std::nullopt;
  SpawnOptions options;
  options.program = program;
  options.arguments = arguments;
  auto started = start(options, streams);  // closes our copy of the writing end
  if (!started) return std::nullopt;

  std::string out;
  bool ended = read_to_end(read_end.get(), deadline, out) &&
               WaitForSingleObject(started->process.get(), millis_until(deadline)) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(started->process.get(), kKilledExitCode);
    WaitForSingleObject(started->process.get(), INFINITE);
    return std::nullopt;
  }
  ExitStatus status = exit_status_of(started->process.get());
  return ToolRun{status.kind == ExitStatus::Kind::Exited ? status.code : -1, repair_utf8(out)};
}

}  // namespace ostrel
