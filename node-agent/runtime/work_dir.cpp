#include "runtime/work_dir.hpp"

#include <atomic>
#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ostrel {
namespace {

std::string failure_text(const std::filesystem::path& path, std::error_code error) {
  return path_to_utf8(path) + ": " + error.message();
}

// The line's columns, split at runs of blanks and tabs.
std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\v\f", at);
    if (at == std::string_view::npos) return out;
    std::size_t end = line.find_first_of(" \t\v\f", at);
    out.push_back(line.substr(at, end - at));
    if (end == std::string_view::npos) return out;
    at = end;
  }
}

constexpr std::string_view kTemporaryHead = ".ostrel-";
constexpr std::string_view kTemporaryTail = ".tmp";

// The decimal number that the whole text is, or nothing.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

std::filesystem::path work_temporary(const std::filesystem::path& folder) {
  static std::atomic<std::uint64_t> made{0};
  // A killed run that had this process's id (a container's agent is always the same one) may
  // have left a temporary of the same name, perhaps a second link to an input it had stored:
  // the writers would truncate it in place, so such a name is passed over.
  while (true) {
    auto path = folder / fmt::format("{}{}-{}{}", kTemporaryHead, current_process_id(), ++made, kTemporaryTail);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return path;
  }
}

std::optional<std::uint64_t> temporary_owner(std::string_view file_name) {
  if (!file_name.starts_with(kTemporaryHead) || !file_name.ends_with(kTemporaryTail)) return std::nullopt;
  if (file_name.size() < kTemporaryHead.size() + kTemporaryTail.size()) return std::nullopt;
  file_name.remove_prefix(kTemporaryHead.size());
  file_name.remove_suffix(kTemporaryTail.size());
  auto dash = file_name.find('-');
  if (dash == std::string_view::npos || !whole_number(file_name.substr(dash + 1))) return std::nullopt;
  return whole_number(file_name.substr(0, dash));
}

void remove_left_temporaries(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  std::vector<std::filesystem::path> left;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    auto owner = temporary_owner(path_to_utf8(entries->path().filename()));
    // A process that still runs may be using its temporaries: this one's shards, or another
    // agent's over the same folder (a --once run beside the desktop's agent).
    if (owner && !process_is_running(*owner) && entries->is_regular_file(error)) left.push_back(entries->path());
  }
  for (const auto& file : left) std::filesystem::remove(file, error);
}

std::optional<std::filesystem::path> ensure_dir(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  if (!std::filesystem::is_directory(folder, ignored)) return std::nullopt;
  return folder;
}

std::optional<double> parse_df_available_gb(std::string_view output) {
  auto lines = split_lines(output);  // a head line, then the folder's file system
  if (lines.size() < 2) return std::nullopt;
  auto fields = columns(lines[1]);
  if (fields.size() < 4) return std::nullopt;
  double kib = 0.0;
  auto [end, error] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), kib);
  if (error != std::errc{} || end != fields[3].data() + fields[3].size()) return std::nullopt;
  return kib * 1024.0 / 1e9;
}

boost::asio::awaitable<std::optional<double>> free_disk_gb(BlockingPool& pool, std::filesystem::path folder) {
  auto read = [folder = std::move(folder)] { return read_free_disk_gb(folder); };
  co_return co_await pool.run(std::move(read));
}

std::expected<void, std::string> write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  auto temporary = work_temporary(path.parent_path());
  auto written = write_file(temporary, bytes);
  if (written) written = move_file_over(temporary, path);
  if (written) return {};
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return std::unexpected(failure_text(path, written.error()));
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto read = read_file(path);
  if (!read) return std::unexpected(failure_text(path, read.error()));
  return std::move(*read);
}

}  // namespace ostrel
