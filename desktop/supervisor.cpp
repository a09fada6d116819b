#include "desktop/supervisor.hpp"

#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "desktop/hub.hpp"
#include "desktop/own_environment.hpp"
#include "desktop/own_executable.hpp"

namespace ostrel::desktop {
namespace {

void remove_record(const std::filesystem::path& file) {
  std::error_code error;  // a record already gone is what was wanted
  std::filesystem::remove(file, error);
}

}  // namespace

AgentProc::Guard::Guard(AgentProc& owner)
    : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

AgentProc::Guard::~Guard() {
  // More exceptions in flight than when the lock was taken: this guard dies in the unwinding of
  // one that its holder let escape. A guard taken and released inside some destructor during an
  // unrelated unwinding sees the same count at both ends and poisons nothing.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
}

std::expected<AgentProc::Guard, std::string> AgentProc::lock() {
  Guard guard(*this);
  if (poisoned_) return std::unexpected(std::string(kPoisonedLock));
  if (!std::exchange(record_read_, true)) adopt_recorded();
  return guard;
}

void AgentProc::adopt_recorded() {
  if (!record_file_) return;
  auto text = read_file_text(*record_file_);
  if (!text) return;
  auto record = parse_record(*text);
  if (record) adopted_ = AdoptedAgent::adopt(*record);
  // Gone, or its id now another program's: never to be signalled, so never to be read again.
  if (!adopted_) remove_record(*record_file_);
}

void AgentProc::Guard::remember(std::uint64_t pid) {
  if (!owner_->record_file_) return;
  // A record that can't be written costs only the takeover after a crash, not the start.
  if (auto identity = identify_process(pid)) {
    (void)write_file_atomically(*owner_->record_file_, record_text(*identity), kPrivateFileMode);
  } else {
    forget();
  }
}

void AgentProc::Guard::forget() {
  if (owner_->record_file_) remove_record(*owner_->record_file_);
}

std::expected<void, std::error_code> launch_detached_thread(std::move_only_function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
}

std::optional<std::filesystem::path> own_executable_folder() {
  auto executable = own_executable();
  if (!executable) return std::nullopt;
  return executable->parent_path();
}

namespace {

// Paths come from the environment and the file system as bytes; replies and events are UTF-8.
std::string path_text(const std::filesystem::path& path) { return repair_utf8(path.string()); }

bool something_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Asked without waiting; a failed question counts as ended.
bool still_running(Child& child) {
  auto ended = child.try_wait();
  return ended && !*ended;
}

// Whether the slot's agent, ours or taken over, runs. One that ended stays in the slot (a stop
// still answers "stopped"), but its record goes: a later run has nothing to take over.
bool slot_running(AgentProc::Guard& guard) {
  bool held = guard.child() || guard.adopted();
  bool running = guard.child() ? still_running(*guard.child()) : guard.adopted() && guard.adopted()->running();
  if (held && !running) guard.forget();
  return running;
}

SpawnOptions agent_command(const std::filesystem::path& executable, std::optional<std::uint32_t> idle_minutes) {
  SpawnOptions options;
  options.program = executable;
  options.arguments = {"--hub", hub_endpoint().ws, "--idle-minutes",
                       std::to_string(idle_minutes.value_or(kDefaultIdleMinutes))};
  // 0 means the owner never counts as present; the agent's idle rules learn it from this.
  if (idle_minutes == 0u) options.environment.emplace_back("OSTREL_ASSUME_IDLE", "1");
  options.removed_environment = variables_for_this_program();
  options.pipe_output = true;
  return options;
}

// Each output stream to a relay thread of its own, standard output first. When a thread can't
// be made the agent would run with a pipe nobody reads, and fill it and stall: the caller kills
// it.
std::expected<void, std::error_code> relay_output_of(Child& child, const AgentStart& start) {
  PipeReader pipes[] = {child.take_stdout(), child.take_stderr()};
  for (PipeReader& pipe : pipes) {
    auto relay = [log = start.log, pipe = std::move(pipe)]() mutable { relay_agent_output(log, std::move(pipe)); };
    auto launched =
        start.launch_relay ? start.launch_relay(std::move(relay)) : launch_detached_thread(std::move(relay));
    if (!launched) return launched;
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> find_agent_exe(
    const std::optional<std::filesystem::path>& own_folder) {
  const std::filesystem::path file_name = executable_file_name("ostrel-agent");
  std::vector<std::string> tried;
  if (auto value = env_text("OSTREL_AGENT_BIN")) {
    if (something_exists(*value)) return std::filesystem::path(*value);
    tried.push_back("OSTREL_AGENT_BIN=" + *value);
  }
  if (own_folder) {
    // Installed: the agent is shipped beside the desktop program.
    std::filesystem::path beside = *own_folder / file_name;
    if (something_exists(beside)) return beside;
    tried.push_back(path_text(beside));
    // A build tree: desktop/ostrel-desktop with the agent in node-agent/agent/ next to it. Found
    // from our own folder, never from the working folder: started from a folder someone else
    // controls, that would run their file.
    std::filesystem::path built = (*own_folder / ".." / "node-agent" / "agent" / file_name).lexically_normal();
    if (something_exists(built)) return built;
    tried.push_back(path_text(built));
  }
  if (auto found = find_in_absolute_path_folders("ostrel-agent", ProgramFile::Regular)) return *found;
  return std::unexpected(fmt::format("找不到接单程序 ostrel-agent。已查找：{}。安装包可能不完整，请重新安装 App。",
                                     fmt::join(tried, "；")));
}

std::expected<Json, std::string> start_node(AgentProc& proc, const AgentStart& start,
                                            std::optional<std::uint32_t> idle_minutes) {
  auto guard = proc.lock();
  if (!guard) return std::unexpected(guard.error());
  // The minutes asked for now are ignored: the running agent keeps its own.
  if (slot_running(*guard)) return Json("already_running");

  auto executable = find_agent_exe(start.own_folder);
  if (!executable) return std::unexpected(executable.error());
  SpawnOptions options = agent_command(*executable, idle_minutes);
  if (start.comfy_port) {
    auto port = start.comfy_port();
    if (!port) return std::unexpected(port.error());
    if (*port) options.environment.emplace_back("COMFY_PORT", std::to_string(**port));
  }

  auto child = Child::spawn(options);
  if (!child) return std::unexpected(fmt::format("启动 {} 失败：{}", path_text(*executable), child.error().message()));
  if (auto relayed = relay_output_of(*child, start); !relayed) {
    child->kill_and_wait();
    return std::unexpected(
        fmt::format("启动 {} 失败：无法创建读取输出的线程（{}）", path_text(*executable), relayed.error().message()));
  }

  const std::uint64_t pid = child->id();
  std::this_thread::sleep_for(kStartCheck);
  // One look. An agent that ended already is let go (its relays still deliver what it wrote),
  // and the slot stays as it was; a failed question counts as still running.
  auto ended = child->try_wait();
  if (ended && *ended) {
    return std::unexpected(
        fmt::format("接单进程启动后立刻退出（{}）。请查看下方日志里的 agent 输出。", (*ended)->text()));
  }
  // A previously held agent had ended, or could not be asked: it is let go, not killed.
  guard->child() = std::move(*child);
  guard->adopted().reset();
  guard->remember(pid);
  return Json(fmt::format("pid={}", pid));
}

std::expected<Json, std::string> stop_node(AgentProc& proc) {
  auto guard = proc.lock();
  if (!guard) return std::unexpected(guard.error());
  std::optional<Child> child = std::exchange(guard->child(), std::nullopt);
  std::optional<AdoptedAgent> adopted = std::exchange(guard->adopted(), std::nullopt);
  if (!child && !adopted) return Json("not_running");
  if (child) child->kill_and_wait();
  if (adopted) adopted->kill_and_wait();
  guard->forget();
  return Json("stopped");
}

std::expected<Json, std::string> node_running(AgentProc& proc) {
  auto guard = proc.lock();
  if (!guard) return std::unexpected(guard.error());
  return Json(slot_running(*guard));
}

namespace {

void emit_log(const AgentLogSink& log, const std::string& line) {
  if (!log) return;
  try {
    log(line);
  } catch (...) {
    // The line is lost, nothing else: the relay goes on with the next one.
  }
}

// The bytes at the end of the text that may begin a character still to be completed by the
// next read: a lead byte and fewer continuation bytes than it announces.
std::size_t unfinished_character(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (byte < 0xC0) return 0;            // ASCII
    std::size_t announced = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return announced > back ? back : 0;
  }
  return 0;
}

// The longest start of valid text that holds at most limit bytes and ends on a character
// boundary.
std::size_t cut_within(std::string_view text, std::size_t limit) {
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

void relay_agent_output(const AgentLogSink& log, PipeReader stream) {
  AgentOutputLines lines([&log](std::string line) { emit_log(log, line); });
  char buffer[8192];
  while (true) {
    auto got = stream.read(buffer, sizeof buffer);
    if (!got || *got == 0) break;
    lines.feed(std::string_view(buffer, *got));
  }
  lines.finish();
  stream.close();
  emit_log(log, std::string(kAgentOutputEnd));
}

AgentOutputLines::AgentOutputLines(std::function<void(std::string)> emit, std::size_t max_line)
    : emit_(std::move(emit)), max_line_(max_line) {}

void AgentOutputLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto line_feed = bytes.find('\n');
    pending_.append(bytes.substr(0, line_feed));
    if (line_feed == std::string_view::npos) break;
    bytes.remove_prefix(line_feed + 1);
    end_line();
  }
  // With a few bytes of slack for the raw bytes held back at the end, which must not make this
  // fire again before more bytes came.
  if (pending_.size() > max_line_ + 4) emit_long_part();
}

void AgentOutputLines::finish() {
  if (!pending_.empty()) emit_pieces(repair_utf8(pending_), false);
  pending_.clear();
  line_started_ = false;
}

void AgentOutputLines::end_line() {
  std::string_view line = pending_;
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A line whose pieces all went out already ends with nothing left: no empty piece for it.
  if (!(line.empty() && line_started_)) emit_pieces(repair_utf8(line), false);
  pending_.clear();
  line_started_ = false;
}

void AgentOutputLines::emit_long_part() {
  std::string_view raw = pending_;
  // A character that the next read may complete is not repaired yet. It is held back from its
  // lead byte, which ends every ill-formed sequence before it, so the front repairs the same as
  // it will in the whole line. The last bytes always stay behind too (pieces go out only while
  // more than a piece is left), so a CR there still meets its LF.
  std::size_t held_back = unfinished_character(raw);
  std::string front = repair_utf8(raw.substr(0, raw.size() - held_back));
  std::string rest(emit_pieces(front, true));
  rest.append(raw.substr(raw.size() - held_back));
  pending_ = std::move(rest);
}

std::string_view AgentOutputLines::emit_pieces(std::string_view text, bool keep_tail) {
  while (text.size() > max_line_) {
    std::size_t cut = cut_within(text, max_line_);
    emit_(std::string(text.substr(0, cut)));
    line_started_ = true;
    text.remove_prefix(cut);
  }
  if (keep_tail) return text;
  emit_(std::string(text));
  return {};
}

}  // namespace ostrel::desktop
