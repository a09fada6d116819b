#pragma once
// The agent's command line: fourteen long options, the mode they choose, and the small
// lookups the start-up makes from them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json.hpp"

namespace ostrel {

inline constexpr const char* DEFAULT_HUB_URL = "ws://127.0.0.1:4000/ws/node";

struct Cli {
  bool print_hello = false;
  bool print_heartbeat = false;
  std::optional<std::filesystem::path> out;
  std::string hub = DEFAULT_HUB_URL;
  bool once = false;
  bool dry_run = false;
  std::optional<std::string> node_id;
  std::optional<std::string> display_name;
  std::optional<std::string> account_email;
  std::uint64_t idle_minutes = 5;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> work_dir;
  std::optional<std::uint16_t> comfy_port;
  std::optional<std::uint16_t> llm_port;
};

// Parses the process arguments. When the parse ends the process (help, version or a usage
// error), the parser has already printed its text and the error holds the exit status:
// 0 after help or version, 2 for an invalid command line.
std::expected<Cli, int> parse_cli(int argc, const char* const* argv);

enum class Mode { PrintHello, PrintHeartbeat, DryRun, Once, Normal };

// First match wins: print hello, print heartbeat, dry run, once, normal.
Mode choose_mode(const Cli& cli);

// The one combination the run refuses before it touches anything.
Result<void> check_cli(const Cli& cli);

// The pretty JSON of a print or dry-run mode and a line feed, on standard output or in the
// --out file (whose missing folders are created).
Result<void> write_json_output(const std::optional<std::filesystem::path>& out, const Json& value);

// An unsigned 16-bit decimal number after trimming, with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text);

// The option's value when given, else the first of the variables that holds a port.
std::optional<std::uint16_t> resolve_port(std::optional<std::uint16_t> option,
                                          std::span<const char* const> variable_names);

// "docker", "podman" or "none": the fixed install paths first, then PATH split at ':'.
std::string detect_container_runtime();

// The same lookup over given fixed paths and a given PATH value, for tests.
std::string detect_container_runtime_in(std::span<const std::filesystem::path> fixed_paths,
                                        const std::optional<std::string>& path_variable);

}  // namespace ostrel
