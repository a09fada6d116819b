#pragma once
// What the tests of the programs the desktop starts share: the stand-in program
// (tests/fixtures/fake_agent), what it recorded, and a sink that collects agent-log payloads.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "desktop/own_environment.hpp"
#include "desktop/supervisor.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::desktop::fakes {

inline const std::filesystem::path kFakeAgent = OSTREL_FAKE_AGENT;

// Bounds every wait for something a child does; it only keeps a broken test from hanging.
inline constexpr std::chrono::seconds kPatience{30};

// A variable the program sets for itself, which its children must not get, and one the owner
// had set before the program set it too, which they get as the owner set it.
inline constexpr const char* kProgramsOwnVariable = "OSTREL_TEST_PROGRAMS_OWN";
inline constexpr const char* kOwnersVariable = "OSTREL_TEST_OWNERS";
inline constexpr std::string_view kOwnersValue = "the owner's";

// Sets both as the program sets its own at start. They stay set for the rest of the test run.
inline void set_variables_for_this_program() {
  if (!env_is_set(kOwnersVariable)) set_env(kOwnersVariable, kOwnersValue);
  set_for_this_program(kProgramsOwnVariable, "1");
  set_for_this_program(kOwnersVariable, "1");
}

// What the fake wrote to FAKE_AGENT_RECORD; nothing until the file is there.
inline std::optional<Json> read_record(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  auto json = parse_json(*text);
  if (!json) return std::nullopt;
  return *json;
}

// Waits until the condition holds, looking every 10 ms: for what a child brings about without
// telling us (its exit, seen through a question that does not wait).
inline bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// For a child that can't tell us otherwise (its output goes to the null device): waits until
// its record appears.
inline std::optional<Json> wait_for_record(const std::filesystem::path& path) {
  std::optional<Json> record;
  eventually([&] { return (record = read_record(path)).has_value(); });
  return record;
}

using ostrel::testing::ScopedWorkingFolder;

// Collects agent-log payloads from any thread. The sink shares the collection, so a relay
// thread that outlives the test writes into memory that still exists.
class AgentLogLines {
 public:
  AgentLogSink sink() const {
    return [state = state_](const std::string& line) {
      std::lock_guard lock(state->mutex);
      state->lines.push_back(line);
      state->changed.notify_all();
    };
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

  // Blocks until done(lines) holds.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kPatience, [&] { return done(state_->lines); });
  }

  bool wait_for_count(std::string_view line, std::size_t count) const {
    return wait_until([&](const std::vector<std::string>& lines) {
      return static_cast<std::size_t>(std::ranges::count(lines, line)) >= count;
    });
  }

  bool wait_for_ends(std::size_t count) const { return wait_for_count(kAgentOutputEnd, count); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ostrel::desktop::fakes
