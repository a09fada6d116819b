/*
 * Implements file handles, piecewise reading and writing, and atomic replacement on POSIX
 * descriptors. A descriptor goes into a FileHandle soon after it is opened, and the handle closes
 * it on every path. Failures travel through errno, so each is turned into an error_code before
 * another call can overwrite it. An atomic write runs in a fixed order: exclusive create, write,
 * close, rename.
 */
#include "base/files.hpp"
#include "base/files_platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace ostrel {
namespace {

// A failure with errno at 0 becomes EIO, since a zero error_code would read as success.
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// A write may take only part of the bytes: if 4 of 10 are accepted, the next round offers the
// remaining 6. A signal that interrupts before anything is written just repeats the call.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Takes over the descriptor and closes it whatever happens. A negative one reports the errno of
// the caller's open, so no other call may come between the two.
std::expected<void, std::error_code> write_to(int fd, std::string_view bytes) {
  if (fd < 0) return std::unexpected(last_error());
  FileHandle file(fd);
  if (auto written = write_all(fd, bytes); !written) return written;
  return file.close();
}

// A name beside the target that no other writer picks: a random suffix, and the file is
// created exclusively, so even a collision only costs another try.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return path.parent_path() / fmt::format(".{}.tmp-{:016x}", path.filename().string(), random());
}

int descriptor(const FileHandle& file) { return static_cast<int>(file.native()); }

}  // namespace

// Leaves native_ as it was: the destructor and the move assignment, its callers, end or overwrite
// it right after.
void FileHandle::drop() noexcept {
  if (is_open()) ::close(descriptor(*this));
}

std::expected<void, std::error_code> FileHandle::close() {
  if (!is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // The handle is emptied before the system call, so even a failed close is not repeated by the
  // destructor, which could hit a reused descriptor number.
  if (::close(static_cast<int>(std::exchange(native_, kNone))) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<FileReader, std::error_code> FileReader::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return FileReader(FileHandle(fd));
}

std::expected<std::uint64_t, std::error_code> FileReader::size() const {
  struct stat status {};
  if (::fstat(descriptor(file_), &status) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(status.st_size);
}

std::expected<std::size_t, std::error_code> FileReader::read(char* buffer, std::size_t room) {
  while (true) {
    ssize_t got = ::read(descriptor(file_), buffer, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());  // a folder fails here, with EISDIR
    return static_cast<std::size_t>(got);
  }
}

std::expected<void, std::error_code> FileReader::rewind() {
  if (::lseek(descriptor(file_), 0, SEEK_SET) < 0) return std::unexpected(last_error());
  return {};
}

std::expected<FileWriter, std::error_code> FileWriter::create(const std::filesystem::path& path) {
  // The umask is taken off 0666 for a new file; an existing one is emptied and keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return FileWriter(FileHandle(fd));
}

std::expected<void, std::error_code> FileWriter::write(std::string_view bytes) {
  if (!file_.is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return write_all(descriptor(file_), bytes);
}

std::unique_lock<std::mutex> whole_file_read_turn() { return {}; }

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                           std::filesystem::perms mode) {
  constexpr int kTries = 4;
  for (int attempt = 1;; ++attempt) {
    auto temporary = temporary_beside(path);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    // Only a name collision is retried; on the fourth try it falls through and write_to reports
    // EEXIST.
    if (fd < 0 && errno == EEXIST && attempt < kTries) continue;
    auto written = write_to(fd, bytes);
    // Runs only after a successful close, so a late write error leaves the target untouched.
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(last_error());
    // Without a descriptor nothing was created here, and the name may be another writer's file.
    if (!written && fd >= 0) ::unlink(temporary.c_str());
    return written;
  }
}

std::expected<void, std::error_code> move_file_over(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  // Rename doesn't cross file systems: such a move fails with EXDEV and both files stay as they
  // were.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace ostrel
