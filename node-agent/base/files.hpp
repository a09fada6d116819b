#pragma once
// Whole-file reads and writes. A file that others read while it changes (stored results, the
// history files, the desktop's settings) is written through a temporary file beside it and a
// rename, so a reader sees the old content or the new, never a part.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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
// (a shard's own inputs and outputs).
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes);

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

// Read-change-write cycles of one file (a history that keeps the last samples) take turns
// within the process while the lock is held; otherwise two cycles that read the same content
// would each drop the other's change. Paths are compared as written, after lexical normalising.
std::unique_lock<std::mutex> lock_file_updates(const std::filesystem::path& path);

}  // namespace ostrel
