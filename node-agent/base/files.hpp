#pragma once
// Whole-file reads and writes. A file that others read while it changes (stored results, the
// history files, the desktop's settings) is written through a temporary file beside it and a
// rename, so a reader sees the old content or the new, never a part.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ostrel {

// A path from UTF-8 text (a command line, a variable, a name from the hub) and back. A path
// built from a plain std::string takes the text in the system's code page on Windows, so text
// from outside goes through these.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The whole content of a file; the system's error when it can't be opened or read (a folder
// included). Kernel pseudo-files under /proc and /sys report a size of 0, so it reads to the
// end rather than by size.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// read_file for callers to whom any failure means "no file".
std::optional<std::string> read_file_text(const std::filesystem::path& path);

// Creates the file or replaces its content in place. Only for files no one reads meanwhile
// (a fresh temporary of the work folder's).
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes);

// An open file of the system's, closed when dropped (ignoring a late error there): what a
// FileReader or FileWriter holds.
class FileHandle {
 public:
  static constexpr std::intptr_t kNone = -1;  // no descriptor; on Windows INVALID_HANDLE_VALUE

  FileHandle() = default;
  explicit FileHandle(std::intptr_t native) : native_(native) {}
  FileHandle(FileHandle&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      drop();
      native_ = std::exchange(other.native_, kNone);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { drop(); }

  // The descriptor, or the HANDLE on Windows.
  std::intptr_t native() const { return native_; }
  bool is_open() const { return native_ != kNone; }
  // Closing can report a failed delayed write, so it is part of writing.
  std::expected<void, std::error_code> close();

 private:
  void drop() noexcept;
  std::intptr_t native_ = kNone;
};

// A file read in pieces from its first byte, through the system's own calls: a body that goes
// out while it is read, never whole in memory. Opened for reading only, and on Windows shared
// with writers, as read_file is.
class FileReader {
 public:
  // The system's error when the file can't be opened; a folder fails here on Windows and at the
  // first read elsewhere, with is_a_directory both ways.
  static std::expected<FileReader, std::error_code> open(const std::filesystem::path& path);

  // The open file's size now (of the file itself, whatever happens to its name meanwhile).
  std::expected<std::uint64_t, std::error_code> size() const;
  // Up to `room` bytes into `buffer`: how many were read, 0 at the end of the file.
  std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t room);
  // Back to the first byte.
  std::expected<void, std::error_code> rewind();

 private:
  explicit FileReader(FileHandle file) : file_(std::move(file)) {}
  FileHandle file_;
};

// A file written in pieces: created or emptied in place, with write_file's mode, so only for
// files no one reads meanwhile (a shard's input while it arrives). Dropping it closes the file
// without a word: call close() to learn of a late error.
class FileWriter {
 public:
  static std::expected<FileWriter, std::error_code> create(const std::filesystem::path& path);

  // All the bytes, or the system's error.
  std::expected<void, std::error_code> write(std::string_view bytes);
  std::expected<void, std::error_code> close() { return file_.close(); }

 private:
  explicit FileWriter(FileHandle file) : file_(std::move(file)) {}
  FileHandle file_;
};

// The permissions a new file gets from write_file_atomically unless told otherwise.
inline constexpr std::filesystem::perms kSharedFileMode = std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::others_read;

// Owner only: for secrets and the owner's settings.
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Replaces the file as a whole: the bytes go to a new temporary file in the same folder, created
// with the mode (less the process's umask), which is then renamed over the target. A reader sees
// the old content or the new; on failure the target is untouched and the temporary removed.
// Nothing is flushed to the disk: the rename protects against readers and against the process
// dying, not against the machine losing power.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                           std::filesystem::perms mode = kSharedFileMode);

// Renames `from` to `to`, replacing a file there (on Windows retried briefly while a reader holds
// it): how a temporary whose content was verified takes its name.
std::expected<void, std::error_code> move_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Read-change-write cycles of one file (a history that keeps the last samples) take turns
// within the process while the lock is held; otherwise two cycles that read the same content
// would each drop the other's change. Paths are compared as written, after lexical normalising.
std::unique_lock<std::mutex> lock_file_updates(const std::filesystem::path& path);

}  // namespace ostrel
