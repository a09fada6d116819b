#include "desktop/agent_record.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/env.hpp"

namespace ostrel::desktop {
namespace {

// The next line of the text as a decimal number, the text moved past it.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  auto line_end = text.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(0, line_end);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  text.remove_prefix(line_end + 1);
  return value;
}

}  // namespace

std::string record_text(const RecordedAgent& agent) {
  return fmt::format("{}\n{}\n{}\n", agent.pid, agent.start_time, agent.executable.string());
}

std::optional<RecordedAgent> parse_record(std::string_view text) {
  RecordedAgent agent;
  auto pid = take_number(text);
  auto start_time = take_number(text);
  // The executable is the rest, which may hold any byte but ends with the record's line feed.
  if (!pid || *pid == 0 || !start_time || !text.ends_with('\n') || text.size() < 2) return std::nullopt;
  text.remove_suffix(1);
  agent.pid = *pid;
  agent.start_time = *start_time;
  agent.executable = std::filesystem::path(std::string(text));
  if (!agent.executable.is_absolute()) return std::nullopt;
  return agent;
}

std::optional<std::filesystem::path> agent_record_path(std::string_view identifier) {
  auto own = private_runtime_folder(identifier);
  if (!own) return std::nullopt;
  return *own / "agent.pid";
}

}  // namespace ostrel::desktop
