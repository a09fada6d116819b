#pragma once
// The agent's state folder: what the agent keeps between runs, and where each piece lives in it.
// This is the one place that says so:
//
//   node_id              the node id and a line feed, written once when the id is derived
//   idempotency/         one JSON record per finished shard, named by the key's digest
//   bench_history.json   timings of recent 512 × 512 image shards (bench_history.hpp)
//   llm_history.json     recent LLM decode rates in tokens per second (llm_history.hpp)
//   work/                the work folder when --work-dir does not name another one
//
// The folder is resolved once at start-up and the value is handed to whoever writes there (the
// start-up, the agent's result store, the executor), so no component asks the environment.

#include <filesystem>
#include <optional>

namespace ostrel {

class StateFolder {
 public:
  // The folder as given: neither created nor checked.
  explicit StateFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // OSTREL_HOME as it is (even empty, where the platform keeps empty variables), else the
  // user's home folder joined with ".ostrel", else ".ostrel" under the working directory; a
  // value that is not valid UTF-8 counts as unset. Creates and checks nothing.
  static StateFolder from_environment();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path node_id_file() const { return folder_ / "node_id"; }
  std::filesystem::path idempotency_dir() const { return folder_ / "idempotency"; }
  std::filesystem::path bench_history_file() const { return folder_ / "bench_history.json"; }
  std::filesystem::path llm_history_file() const { return folder_ / "llm_history.json"; }
  std::filesystem::path default_work_dir() const { return folder_ / "work"; }

  bool operator==(const StateFolder&) const = default;

 private:
  std::filesystem::path folder_;
};

// The user's home folder. POSIX: HOME. Windows: the user's profile folder (C:\Users\name) as
// the shell knows it, else USERPROFILE; HOME means nothing there.
std::optional<std::filesystem::path> user_home();

}  // namespace ostrel
