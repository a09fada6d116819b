#include "runtime/work_dir.hpp"

#include <charconv>
#include <system_error>
#include <vector>

#include "base/files.hpp"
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

}  // namespace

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
  auto written = write_file(path, bytes);
  if (!written) return std::unexpected(failure_text(path, written.error()));
  return {};
}

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto read = read_file(path);
  if (!read) return std::unexpected(failure_text(path, read.error()));
  return std::move(*read);
}

}  // namespace ostrel
