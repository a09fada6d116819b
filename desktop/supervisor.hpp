#pragma once
// The agent as the desktop's child process: the one application-wide slot that holds it, the
// lookup of its executable, the commands that start, stop and watch it, and the relay of its
// output to the pages as agent-log events.
//
// Locks: AgentProc's is the program's only one. The commands hold it for their whole run (a
// start includes its 700 ms look at whether the agent stays up) and take nothing else while
// holding it; the relay threads never take it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json.hpp"
#include "base/process.hpp"
#include "desktop/agent_record.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// The agent-log payload that ends each of the agent's two output streams.
inline constexpr std::string_view kAgentOutputEnd = "[agent] 输出结束（进程可能已退出）";

// The longest agent-log payload, in bytes. An agent that prints without line ends must not grow
// the desktop's memory: a longer line reaches the page in pieces.
inline constexpr std::size_t kMaxAgentLogLine = 64 * 1024;

// How long a start waits before it asks whether the agent stayed up: one look, no polling.
inline constexpr std::chrono::milliseconds kStartCheck{700};

inline constexpr std::uint32_t kDefaultIdleMinutes = 5;

// The slot of the agent most recently started with success: a lock around an optional child,
// or around the agent that a previous run of the program started and recorded, taken over.
//
// The lock carries a poisoned mark. A std::mutex does not poison, so the mark is kept here: a
// holder that fails abnormally (an exception leaves its scope while it holds the lock) leaves
// the slot in a state nobody vouches for, and from then on every lock() is refused.
class AgentProc {
 public:
  AgentProc() = default;
  // With a record file: each agent started is remembered there until it ends, and the first
  // lock takes over the agent a previous run remembered, while that still runs the same
  // program. A record that names anything else is dropped and its process left alone.
  explicit AgentProc(std::optional<std::filesystem::path> record_file) : record_file_(std::move(record_file)) {}

  // Holds the lock for its life.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Marks the slot poisoned when it is destroyed by an exception's unwinding.
    ~Guard();

    std::optional<Child>& child() { return owner_->child_; }
    // At most one of child() and adopted() holds an agent.
    std::optional<AdoptedAgent>& adopted() { return owner_->adopted_; }
    // The agent now in the slot is this process; nothing forgets it.
    void remember(std::uint64_t pid);
    // The slot's agent ended or was stopped: the next run has nothing to take over.
    void forget();

   private:
    friend class AgentProc;
    explicit Guard(AgentProc& owner);

    AgentProc* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Waits for the lock; kPoisonedLock once a holder has failed inside.
  std::expected<Guard, std::string> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // under mutex_
  void adopt_recorded();  // under mutex_

  std::optional<Child> child_;                 // under mutex_
  std::optional<AdoptedAgent> adopted_;        // under mutex_
  std::optional<std::filesystem::path> record_file_;
  bool record_read_ = false;                   // under mutex_
};

// Where agent-log payloads go: every page, through the shell's event service. Called from the
// relay threads, so it must be callable from any thread; what it throws is ignored, as a failed
// emit loses that line only.
using AgentLogSink = std::function<void(const std::string& line)>;

// The ComfyUI port for the agent, from comfy.json: nothing when the file is missing or no valid
// ComfyCfg, an error text when the data folder itself fails (start_node answers it).
using ComfyPortReader = std::function<std::expected<std::optional<std::uint16_t>, std::string>()>;

// Runs a relay on a thread of its own that nobody joins; the error when no thread can be made.
using RelayLauncher = std::function<std::expected<void, std::error_code>(std::move_only_function<void()>)>;

// A detached std::thread.
std::expected<void, std::error_code> launch_detached_thread(std::move_only_function<void()> body);

// The folder of this program's own executable; nothing when the system can't tell.
std::optional<std::filesystem::path> own_executable_folder();

// What start_node works with besides the slot.
struct AgentStart {
  AgentLogSink log;
  // Without one, the agent gets no COMFY_PORT from us.
  ComfyPortReader comfy_port;
  // Where the installed agent lies beside us and the build tree's agent is found from.
  std::optional<std::filesystem::path> own_folder = own_executable_folder();
  RelayLauncher launch_relay = launch_detached_thread;
};

// The agent's executable, the first of: OSTREL_AGENT_BIN when something exists there;
// "ostrel-agent" in own_folder; the build tree's agent, own_folder/../node-agent/agent/ostrel-agent
// (never relative to the working folder, which someone else may control); the first regular
// file "ostrel-agent" in an absolute folder of PATH. Else the not-found text listing the places
// tried before PATH.
std::expected<std::filesystem::path, std::string> find_agent_exe(
    const std::optional<std::filesystem::path>& own_folder);

// "pid={pid}" or "already_running", or an error text.
std::expected<Json, std::string> start_node(AgentProc& proc, const AgentStart& start,
                                            std::optional<std::uint32_t> idle_minutes);

// "stopped" or "not_running", or kPoisonedLock. The agent is killed, with no notice, and waited
// for. The tray's quit stops the agent with this too and ignores the reply, so a poisoned slot
// is skipped.
std::expected<Json, std::string> stop_node(AgentProc& proc);

// true while the held agent runs; false without one or once it ended; or kPoisonedLock.
std::expected<Json, std::string> node_running(AgentProc& proc);

// The body of one relay thread: every line of the stream to the sink, then kAgentOutputEnd.
// Reads to the end of the stream, whatever it holds, so the agent never writes into a pipe
// that nobody reads.
void relay_agent_output(const AgentLogSink& log, PipeReader stream);

// The lines of one output stream as bytes arrive in reads of any size: split at LF, a CR just
// before the LF dropped, invalid UTF-8 replaced with U+FFFD, and a line longer than max_line
// bytes cut into pieces of at most max_line, each cut on a character boundary. The pieces are
// the same whatever the reads were.
class AgentOutputLines {
 public:
  explicit AgentOutputLines(std::function<void(std::string)> emit, std::size_t max_line = kMaxAgentLogLine);

  void feed(std::string_view bytes);
  // The end of the stream: a last line without LF is relayed as it is.
  void finish();

 private:
  void end_line();
  void emit_long_part();
  // Emits the pieces of valid text, all of them or, with keep_tail, all but the last, which
  // comes back (it may grow).
  std::string_view emit_pieces(std::string_view text, bool keep_tail);

  std::function<void(std::string)> emit_;
  std::size_t max_line_;
  // The current line, not yet relayed. Its start may be repaired already (repairing valid text
  // changes nothing); the raw bytes at its end may begin a character that the next read ends.
  std::string pending_;
  bool line_started_ = false;  // a piece of the current line went out already
};

}  // namespace ostrel::desktop
