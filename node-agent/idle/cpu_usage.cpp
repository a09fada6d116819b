#include "idle/cpu_usage.hpp"

#include <array>
#include <charconv>

#include "base/text.hpp"

namespace ostrel {
namespace {

// The line that starts with "cpu" and a blank; "cpu0", "cpu1", ... are the single cores.
std::optional<std::string_view> aggregate_line(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (line.starts_with("cpu ") || line.starts_with("cpu\t")) return line.substr(3);
  }
  return std::nullopt;
}

}  // namespace

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  auto line = aggregate_line(text);
  if (!line) return std::nullopt;
  constexpr std::size_t kColumns = 8;  // up to steal; guest and guest_nice follow
  constexpr std::size_t kRequired = 4;  // user nice system idle
  std::array<std::uint64_t, kColumns> columns{};
  std::size_t count = 0;
  std::string_view rest = *line;
  while (count < kColumns) {
    rest = trim(rest);
    if (rest.empty()) break;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), columns[count]);
    if (error != std::errc() || (end != rest.data() + rest.size() && *end != ' ' && *end != '\t')) {
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    ++count;
  }
  if (count < kRequired) return std::nullopt;
  std::uint64_t idle = columns[3] + columns[4];
  std::uint64_t total = 0;
  for (auto value : columns) total += value;
  return CpuTimes{.busy = total - idle, .total = total};
}

float CpuUsage::update(std::optional<CpuTimes> now) {
  if (!now) return pct_;
  if (now->total < previous_.total || now->busy < previous_.busy) {
    previous_ = *now;
    return pct_;
  }
  std::uint64_t total = now->total - previous_.total;
  std::uint64_t busy = now->busy - previous_.busy;
  previous_ = *now;
  if (total == 0) return pct_;
  pct_ = static_cast<float>(100.0 * static_cast<double>(busy) / static_cast<double>(total));
  return pct_;
}

}  // namespace ostrel
