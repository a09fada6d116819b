#pragma once
// The agent a run of this program started, remembered in the login session's runtime folder, so
// that the next run, after this one was killed, crashed or logged out, takes that agent over
// instead of starting a second one on the same state folder and node id.
//
// A record names a process by its id, its start time and its executable: an id alone may since
// have been given to another program, which must never be signalled.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::desktop {

struct RecordedAgent {
  std::uint64_t pid = 0;
  std::uint64_t start_time = 0;  // in clock ticks after boot, as the system counts them
  std::filesystem::path executable;

  bool operator==(const RecordedAgent&) const = default;
};

// The record as stored: the id, the start time and the executable, one a line.
std::string record_text(const RecordedAgent& agent);
// Nothing for a text that is not such a record.
std::optional<RecordedAgent> parse_record(std::string_view text);

// Where the record of the program with that identifier lives: agent.pid in its folder of the
// runtime folder, which is made (0700) when missing. Nothing without a runtime folder: then no
// run takes over another's agent.
std::optional<std::filesystem::path> agent_record_path(std::string_view identifier);

// The process as it is now, by its id: nothing once it is gone or can't be read.
std::optional<RecordedAgent> identify_process(std::uint64_t pid);

// An agent that a previous run started: not our child, so it can't be waited for. It is held
// by a process descriptor where the system has them, through which every question and the
// signal reach that very process even after its id is given to another.
class AdoptedAgent {
 public:
  // The recorded agent when it still runs the same program since the same start; nothing when
  // it is gone or the id now belongs to another process.
  static std::optional<AdoptedAgent> adopt(const RecordedAgent& record);

  AdoptedAgent(AdoptedAgent&& other) noexcept;
  AdoptedAgent& operator=(AdoptedAgent&& other) noexcept;
  AdoptedAgent(const AdoptedAgent&) = delete;
  AdoptedAgent& operator=(const AdoptedAgent&) = delete;
  ~AdoptedAgent();

  std::uint64_t id() const { return record_.pid; }
  // Without waiting; an unanswered question counts as ended.
  bool running() const;
  // Ends it at once (no notice, SIGKILL) and waits until it has ended. A process that is no
  // longer the recorded one is left alone.
  void kill_and_wait();

 private:
  AdoptedAgent(RecordedAgent record, int pidfd) : record_(std::move(record)), pidfd_(pidfd) {}

  RecordedAgent record_;
  int pidfd_ = -1;  // -1 where the system has no process descriptors: then each step checks the identity
};

}  // namespace ostrel::desktop
