#pragma once
// What the end-to-end tests share: the built ostrel-agent, started with a state folder of its
// own and an environment that keeps the machine out of the picture (no display, no
// full-screen probe, the owner counted as away unless a test says otherwise, no port variables
// or state home inherited from the test's own environment).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/files.hpp"
#include "tests/fixtures/run_process.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::testing {

inline const std::filesystem::path kAgentBinary{OSTREL_AGENT_BIN};

// The file's content, empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) { return read_file_text(path).value_or(""); }

// The text parsed; a failed parse fails the test and gives null.
inline Json json_of(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().text) << "\n" << text;
  return value ? *value : Json();
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Index of the first line starting with the prefix, or the line count when none does.
inline std::size_t line_index(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t i = 0;
  while (i < lines.size() && !lines[i].starts_with(prefix)) ++i;
  return i;
}

class AgentTest : public ::testing::Test {
 protected:
  // The state folder the agent is pointed at; a folder that does not exist yet, so each test
  // also sees the agent create it.
  std::filesystem::path state_dir() const { return home_ / "state"; }
  std::filesystem::path node_id_file() const { return state_dir() / "node_id"; }

  // --state-dir first, then the test's arguments.
  std::vector<std::string> with_state(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--state-dir", state_dir().string()});
    return args;
  }

  ProcessOptions options(std::map<std::string, std::optional<std::string>> extra = {}) const {
    ProcessOptions out;
    out.env = {
        {"OSTREL_ASSUME_IDLE", "1"},     {"OSTREL_NO_FULLSCREEN_PROBE", "1"},
        {"DISPLAY", std::nullopt},       {"WAYLAND_DISPLAY", std::nullopt},
        {"COMFY_PORT", std::nullopt},    {"OSTREL_COMFY_PORT", std::nullopt},
        {"LLM_PORT", std::nullopt},      {"OSTREL_LLM_PORT", std::nullopt},
        {"OSTREL_HOME", std::nullopt},   {"HOME", home_.path().string()},
    };
    for (auto& [name, value] : extra) out.env[name] = std::move(value);
    out.cwd = home_.path();
    return out;
  }

  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) const {
    return run_process(kAgentBinary, with_state(std::move(args)), options(std::move(env)));
  }

  TempDir home_;
};

}  // namespace ostrel::testing
