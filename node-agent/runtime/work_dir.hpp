#pragma once
// The work folder that shards share: making it, its free space, and writing and reading the
// files in it. Names joined to it must have passed safe_file_name first.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/blocking.hpp"

namespace ostrel {

// Creates the folder with its missing parents; the path when the folder exists afterwards,
// nothing otherwise (the error is dropped).
std::optional<std::filesystem::path> ensure_dir(const std::filesystem::path& folder);

// The available space of the second line of `df -kP` output (fourth column, KiB) in GB of
// 10^9 bytes; nothing when there is no second line, fewer than four columns or no number.
std::optional<double> parse_df_available_gb(std::string_view output);

// How long df may take: a hung network mount must not hold the shard.
inline constexpr std::chrono::milliseconds DF_TIMEOUT{5000};

// The space left to this user on the folder's volume, in GB of 10^9 bytes, blocking the calling
// thread. POSIX runs /bin/df (at most DF_TIMEOUT: a hung network mount must not hold the shard);
// Windows asks GetDiskFreeSpaceExW. Nothing when the answer can't be had.
std::optional<double> read_free_disk_gb(const std::filesystem::path& folder);

// read_free_disk_gb on the blocking pool, so the I/O threads never wait for a process; the
// result comes back on the awaiting coroutine's executor.
boost::asio::awaitable<std::optional<double>> free_disk_gb(BlockingPool& pool, std::filesystem::path folder);

// A fresh name in the folder for a file on its way to another name: ".ostrel-{pid}-{n}.tmp",
// from a process-wide counter. Its length never depends on the name it stands for, so a name
// that fits the file system fits as a temporary too. Blocking: a name already in the folder (a
// killed run's with this process's id) is passed over.
std::filesystem::path work_temporary(const std::filesystem::path& folder);

// Whether a file name has the form of work_temporary's, and which process made it.
std::optional<std::uint64_t> temporary_owner(std::string_view file_name);

// Removes the temporaries a killed run left in the folder: files of work_temporary's form whose
// process no longer runs. Nothing else in the folder is touched; failures are dropped. Blocking.
void remove_left_temporaries(const std::filesystem::path& folder);

// Replaces the file as a whole: the bytes go to a work_temporary beside it, which is then renamed
// over it. A file that other shards hold under that name (an input's verified copy linked
// there) keeps its bytes. On failure "<path>: <system error>", and the temporary is gone.
std::expected<void, std::string> write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// The whole file; on failure "<path>: <system error>".
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace ostrel
