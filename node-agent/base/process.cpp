/*
 * Gives pipe ends and children their move and destruction rules, and builds the read loop, the
 * output-only tool run and the status wording on calls defined per system. Each object is the sole
 * owner of its descriptor or process, so a move empties its source and an assignment first lets go
 * of what the target held.
 */
#include "base/process.hpp"

#include <utility>

#include <fmt/format.h>

namespace ostrel {

// Moving and ending are the same on every system; what letting go of a child means is not
// (reap_in_background).

PipeReader::~PipeReader() { close(); }

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  // Without this test a self-move would close the pipe and leave -1 behind.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<void, std::error_code> PipeReader::read_to_end(const std::function<void(std::string_view)>& sink) {
  char buffer[8192];
  while (true) {
    auto got = read(buffer, sizeof buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    // The view points into the buffer the next read overwrites, so the sink must copy what it
    // keeps.
    sink(std::string_view(buffer, *got));
  }
}

PipeWriter::~PipeWriter() { close(); }

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The source is left marked reaped with no pid or handle, so its destructor has nothing to reap.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      handle_(std::exchange(other.handle_, 0)),
      reaped_(std::exchange(other.reaped_, true)),
      ended_by_signal_(std::exchange(other.ended_by_signal_, 0)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      stdin_(std::move(other.stdin_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Must run before pid_ and handle_ are overwritten, or the old child could no longer be
    // reaped.
    reap_in_background();
    pid_ = std::exchange(other.pid_, -1);
    handle_ = std::exchange(other.handle_, 0);
    reaped_ = std::exchange(other.reaped_, true);
    ended_by_signal_ = std::exchange(other.ended_by_signal_, 0);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    stdin_ = std::move(other.stdin_);
  }
  return *this;
}

Child::~Child() { reap_in_background(); }

std::optional<std::string> run_with_timeout(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            std::chrono::milliseconds timeout) {
  auto run = run_tool(program, arguments, timeout);
  if (!run) return std::nullopt;
  return std::move(run->output);
}

std::string ExitStatus::text() const {
  switch (kind) {
    case Kind::Exited: {
      // 0xC0000005 is held in code as -1073741819; the unsigned cast restores its bits for the
      // test and the hexadecimal form.
      auto bits = static_cast<std::uint32_t>(code);
      if ((bits & 0x80000000u) != 0) return fmt::format("exit code: 0x{:X}", bits);
      return fmt::format("exit code: {}", code);
    }
    case Kind::Signalled: return fmt::format("signal: {}", code);
    case Kind::Unknown: break;
  }
  return "unknown";
}

}  // namespace ostrel
