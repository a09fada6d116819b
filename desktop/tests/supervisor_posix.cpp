#include "desktop/supervisor.hpp"

#include <signal.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "desktop/comfy_start.hpp"
#include "desktop/hub.hpp"
#include "desktop/tests/fake_agent.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::desktop {
namespace {

using fakes::AgentLogLines;
using fakes::kFakeAgent;
using fakes::ScopedWorkingFolder;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;

Json text(std::string_view value) { return Json(std::string(value)); }

std::unexpected<std::string> error(std::string_view value) { return std::unexpected(std::string(value)); }

// "{dir}" in the text replaced by the folder.
std::string in_dir(std::string_view text, const std::filesystem::path& dir) {
  std::string out(text);
  for (auto at = out.find("{dir}"); at != std::string::npos; at = out.find("{dir}", at)) {
    out.replace(at, 5, dir.string());
  }
  return out;
}

// Makes the files under the folder; a name ending in "/" is a folder.
void make_files(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::filesystem::path path = dir / name;
    if (name.ends_with('/')) {
      std::filesystem::create_directories(path);
    } else {
      std::filesystem::create_directories(path.parent_path());
      ASSERT_TRUE(write_file(path, "agent"));
    }
  }
}

std::string not_found(const std::vector<std::string>& tried) {
  std::string list;
  for (const auto& place : tried) list += (list.empty() ? "" : "；") + place;
  return "找不到接单程序 ostrel-agent。已查找：" + list + "。安装包可能不完整，请重新安装 App。";
}

TEST(FindAgentExe, TriesThePlacesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> agent_bin;  // OSTREL_AGENT_BIN; these texts may hold {dir}
    std::vector<std::string> files;
    std::optional<std::string> own_folder;
    std::string path;  // PATH
    std::string working_folder = ".";
    // Found: the path. Not found: the places listed as tried.
    std::variant<std::string, std::vector<std::string>> want = std::string();
  };
  const Case cases[] = {
      {"OSTREL_AGENT_BIN naming a file",
       "{dir}/custom/agent",
       {"custom/agent", "app/ostrel-agent"},
       "app",
       "",
       ".",
       "{dir}/custom/agent"},
      {"OSTREL_AGENT_BIN naming a folder",
       "{dir}/custom",
       {"custom/", "app/ostrel-agent"},
       "app",
       "",
       ".",
       "{dir}/custom"},
      {"the agent beside us",
       "{dir}/missing",
       {"app/ostrel-agent", "node-agent/agent/ostrel-agent"},
       "app",
       "",
       ".",
       "{dir}/app/ostrel-agent"},
      {"the build tree's agent, from our own folder",
       std::nullopt,
       {"build/desktop/", "build/node-agent/agent/ostrel-agent"},
       "build/desktop",
       "",
       ".",
       "{dir}/build/node-agent/agent/ostrel-agent"},
      {"PATH: the first regular file",
       std::nullopt,
       {"app/", "bin1/ostrel-agent/", "bin2/ostrel-agent", "bin3/ostrel-agent"},
       "app",
       "{dir}/missing:{dir}/bin1:{dir}/bin2:{dir}/bin3",
       ".",
       "{dir}/bin2/ostrel-agent"},
      {"PATH: relative entries are not searched",
       std::nullopt,
       {"app/", "work/ostrel-agent", "work/bin/ostrel-agent", "abs/ostrel-agent"},
       "app",
       ":.:bin::{dir}/abs",
       "work",
       "{dir}/abs/ostrel-agent"},
      {"nothing anywhere: every place tried before PATH, in order",
       "{dir}/missing",
       {"app/", "bin/"},
       "app",
       "{dir}/bin",
       ".",
       std::vector<std::string>{"OSTREL_AGENT_BIN={dir}/missing", "{dir}/app/ostrel-agent",
                                "{dir}/node-agent/agent/ostrel-agent"}},
      {"the build tree is never looked for from the working folder",
       std::nullopt,
       {"app/", "work/here/ostrel-agent", "work/node-agent/agent/ostrel-agent"},
       "app",
       "",
       "work/here",
       std::vector<std::string>{"{dir}/app/ostrel-agent", "{dir}/node-agent/agent/ostrel-agent"}},
      {"our own folder unknown: nothing listed for it",
       "{dir}/missing",
       {},
       std::nullopt,
       "",
       ".",
       std::vector<std::string>{"OSTREL_AGENT_BIN={dir}/missing"}},
      {"OSTREL_AGENT_BIN not valid UTF-8 is not looked at",
       "{dir}/\xFF",
       {"\xFF", "app/"},
       "app",
       "",
       ".",
       std::vector<std::string>{"{dir}/app/ostrel-agent", "{dir}/node-agent/agent/ostrel-agent"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_files(dir.path(), c.files);
    ScopedEnv agent_bin("OSTREL_AGENT_BIN", c.agent_bin ? in_dir(*c.agent_bin, dir.path()).c_str() : nullptr);
    ScopedEnv path("PATH", in_dir(c.path, dir.path()).c_str());
    ScopedWorkingFolder working_folder(dir / c.working_folder);
    std::optional<std::filesystem::path> own_folder;
    if (c.own_folder) own_folder = dir / *c.own_folder;

    auto found = find_agent_exe(own_folder);
    if (const auto* want = std::get_if<std::string>(&c.want)) {
      EXPECT_EQ(found, std::filesystem::path(in_dir(*want, dir.path()))) << c.name;
    } else {
      std::vector<std::string> tried;
      for (const auto& place : std::get<std::vector<std::string>>(c.want)) tried.push_back(in_dir(place, dir.path()));
      EXPECT_EQ(found, error(not_found(tried))) << c.name;
    }
  }
}

TEST(AgentProc, AHolderThatFailsInsidePoisonsTheLock) {
  AgentProc proc;
  { auto released = proc.lock(); }
  {
    auto held = proc.lock();
    try {
      throw std::runtime_error("handled while held");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(proc.lock()) << "an exception caught inside the holder's own scope does not leave it";
  EXPECT_FALSE(proc.lock().value().child()) << "nothing held";

  // A guard taken and released inside a destructor during someone else's unwinding.
  struct LocksWhileUnwinding {
    AgentProc& proc;
    ~LocksWhileUnwinding() { auto guard = proc.lock(); }
  };
  try {
    LocksWhileUnwinding locker{proc};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(proc.lock()) << "released normally, though an exception was in flight";

  try {
    auto guard = proc.lock();
    throw std::runtime_error("escapes while the lock is held");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(proc.lock().error(), kPoisonedLock);
  AgentStart start;
  EXPECT_EQ(start_node(proc, start, 5), error(kPoisonedLock));
  EXPECT_EQ(stop_node(proc), error(kPoisonedLock));
  EXPECT_EQ(node_running(proc), error(kPoisonedLock));
}

// The fake agent as OSTREL_AGENT_BIN, with none of its instructions inherited from outside.
class Supervisor : public ::testing::Test {
 protected:
  void TearDown() override { (void)stop_node(proc_); }

  AgentStart start_with(ComfyPortReader comfy_port = {}) const {
    AgentStart start;
    start.log = log_.sink();
    start.comfy_port = std::move(comfy_port);
    return start;
  }

  // The fake's output, written to a file it copies.
  void print_on(const char* variable, std::string_view bytes) {
    std::filesystem::path file = dir_ / (std::string(variable) + ".txt");
    ASSERT_TRUE(write_file(file, bytes));
    told_.push_back(std::make_unique<ScopedEnv>(variable, file.c_str()));
  }
  void tell(const char* variable, const std::string& value) {
    told_.push_back(std::make_unique<ScopedEnv>(variable, value.c_str()));
  }

  TempDir dir_;
  ScopedEnv agent_bin_{"OSTREL_AGENT_BIN", kFakeAgent.c_str()};
  ScopedEnv record_{"FAKE_AGENT_RECORD", nullptr};
  ScopedEnv stdout_{"FAKE_AGENT_STDOUT", nullptr};
  ScopedEnv stderr_{"FAKE_AGENT_STDERR", nullptr};
  ScopedEnv wait_for_{"FAKE_AGENT_WAIT_FOR", nullptr};
  ScopedEnv exit_{"FAKE_AGENT_EXIT", nullptr};
  std::vector<std::unique_ptr<ScopedEnv>> told_;
  AgentLogLines log_;
  AgentProc proc_;
};

std::optional<std::string> env_of(const Json& record, const char* name) {
  const Json& env = record.at("env");
  if (!env.contains(name)) return std::nullopt;
  return env.at(name).get<std::string>();
}

TEST_F(Supervisor, StartsTheAgentWithItsCommandLineAndEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> idle_minutes;
    const char* inherited_assume_idle;
    const char* inherited_comfy_port;
    std::optional<std::uint16_t> stored_port;  // from comfy.json
    const char* minutes;
    std::optional<std::string> assume_idle;
    std::optional<std::string> comfy_port;
  };
  const Case cases[] = {
      {"0 minutes: the owner never counts as present", 0, nullptr, nullptr, std::nullopt, "0", "1", std::nullopt},
      {"0 minutes replaces an inherited value", 0, "0", nullptr, std::nullopt, "0", "1", std::nullopt},
      {"30 minutes adds nothing, and what we inherited passes", 30, "inherited", "9000", std::nullopt, "30",
       "inherited", "9000"},
      {"no minutes given: 5, and the stored port", std::nullopt, nullptr, nullptr, 8190, "5", std::nullopt, "8190"},
      {"the stored port replaces an inherited one", 30, nullptr, "9000", 8190, "30", std::nullopt, "8190"},
  };
  const std::string ws = hub_endpoint().ws;
  fakes::set_variables_for_this_program();
  for (const auto& c : cases) {
    std::filesystem::path record_file = dir_ / (std::string(c.name) + ".json");
    ScopedEnv record("FAKE_AGENT_RECORD", record_file.c_str());
    ScopedEnv assume_idle("OSTREL_ASSUME_IDLE", c.inherited_assume_idle);
    ScopedEnv comfy_port("COMFY_PORT", c.inherited_comfy_port);
    AgentLogLines log;
    AgentProc proc;
    AgentStart start;
    start.log = log.sink();
    start.comfy_port = [&c]() -> std::expected<std::optional<std::uint16_t>, std::string> { return c.stored_port; };

    auto reply = start_node(proc, start, c.idle_minutes);
    ASSERT_TRUE(log.wait_for_count("[fake-agent] recorded", 1)) << c.name;
    auto got = fakes::read_record(record_file);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(reply, text(fmt::format("pid={}", got->at("pid").get<long long>()))) << c.name;
    EXPECT_EQ(got->at("argv"), Json({kFakeAgent.string(), "--hub", ws, "--idle-minutes", c.minutes})) << c.name;
    EXPECT_EQ(env_of(*got, "OSTREL_ASSUME_IDLE"), c.assume_idle) << c.name;
    EXPECT_EQ(env_of(*got, "COMFY_PORT"), c.comfy_port) << c.name;
    EXPECT_EQ(env_of(*got, fakes::kProgramsOwnVariable), std::nullopt) << c.name << ": the program's own";
    EXPECT_EQ(env_of(*got, fakes::kOwnersVariable), fakes::kOwnersValue) << c.name << ": the owner's own";
    EXPECT_EQ(got->at("cwd"), std::filesystem::current_path().string()) << c.name << ": our own working folder";
    EXPECT_EQ(got->at("stdout"), "pipe") << c.name;
    EXPECT_EQ(got->at("stderr"), "pipe") << c.name;
    EXPECT_EQ(stop_node(proc), text("stopped")) << c.name;
  }
}

TEST_F(Supervisor, ASecondStartWhileItRunsIsAlreadyRunning) {
  std::filesystem::path record_file = dir_ / "record.json";
  tell("FAKE_AGENT_RECORD", record_file.string());
  auto first = start_node(proc_, start_with(), 30);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->get<std::string>().starts_with("pid=")) << *first;
  EXPECT_EQ(start_node(proc_, start_with(), 0), text("already_running"));
  EXPECT_EQ(start_node(proc_, start_with(), std::nullopt), text("already_running"));
  EXPECT_EQ(node_running(proc_), Json(true));
  ASSERT_TRUE(log_.wait_for_count("[fake-agent] recorded", 1));
  EXPECT_EQ(fakes::read_record(record_file)->at("argv").back(), "30") << "the first agent's minutes";
  EXPECT_EQ(std::ranges::count(log_.lines(), "[fake-agent] recorded"), 1) << "one agent only";
}

TEST_F(Supervisor, AnAgentThatExitsAtOnceIsReportedAndItsOutputStillArrives) {
  print_on("FAKE_AGENT_STDOUT", "out one\r\n\nout \xFF two\nout last");
  print_on("FAKE_AGENT_STDERR", "err one\nerr two\n");
  tell("FAKE_AGENT_EXIT", "1");
  EXPECT_EQ(start_node(proc_, start_with(), 5),
            error("接单进程启动后立刻退出（exit code: 1）。请查看下方日志里的 agent 输出。"));
  EXPECT_EQ(node_running(proc_), Json(false));
  EXPECT_EQ(stop_node(proc_), text("not_running")) << "nothing is held";

  ASSERT_TRUE(log_.wait_for_ends(2));
  const std::vector<std::string> out = {"out one", "", "out \uFFFD two", "out last"};
  const std::vector<std::string> err = {"err one", "err two"};
  auto lines = log_.lines();
  auto from = [&lines](const std::vector<std::string>& stream) {
    std::vector<std::string> seen;
    for (const auto& line : lines) {
      if (std::ranges::find(stream, line) != stream.end()) seen.push_back(line);
    }
    return seen;
  };
  EXPECT_EQ(from(out), out) << "standard output, in its order";
  EXPECT_EQ(from(err), err) << "standard error, in its order";
  EXPECT_EQ(lines.size(), out.size() + err.size() + 2) << "nothing else but the two end texts";
  EXPECT_EQ(lines.back(), kAgentOutputEnd);
}

TEST_F(Supervisor, StopKillsTheAgentAndBothStreamsEnd) {
  EXPECT_EQ(stop_node(proc_), text("not_running")) << "no agent ever started";
  EXPECT_EQ(node_running(proc_), Json(false));
  auto started = start_node(proc_, start_with(), 5);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->get<std::string>().starts_with("pid=")) << *started;
  EXPECT_EQ(node_running(proc_), Json(true));
  EXPECT_EQ(stop_node(proc_), text("stopped"));
  EXPECT_TRUE(log_.wait_for_ends(2)) << "both relays saw their stream end";
  EXPECT_EQ(node_running(proc_), Json(false));
  EXPECT_EQ(stop_node(proc_), text("not_running"));
}

TEST_F(Supervisor, AnAgentThatExitsLaterIsNotRunning) {
  std::filesystem::path go = dir_ / "exit now";
  tell("FAKE_AGENT_WAIT_FOR", go.string());
  tell("FAKE_AGENT_EXIT", "3");
  ASSERT_TRUE(start_node(proc_, start_with(), 5));
  EXPECT_EQ(node_running(proc_), Json(true));
  ASSERT_TRUE(write_file(go, ""));
  ASSERT_TRUE(log_.wait_for_ends(2));
  // Its pipes close as it exits; the exit itself is seen a moment later.
  EXPECT_TRUE(fakes::eventually([&] { return node_running(proc_) == Json(false); }));
  EXPECT_EQ(stop_node(proc_), text("stopped")) << "the ended agent was still held";
  EXPECT_EQ(stop_node(proc_), text("not_running"));
}

// ComfyUI started from the set-up page runs on; it must hold none of the agent's pipes, or the
// agent's relays would wait for ComfyUI's end too.
TEST_F(Supervisor, StreamsEndAfterAStopWhileComfyUiRuns) {
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::create_symlink(kFakeAgent, dir_ / "bin" / "python");
  std::filesystem::create_directories(dir_ / "ComfyUI");
  ASSERT_TRUE(write_file(dir_ / "ComfyUI" / "main.py", ""));
  ScopedEnv path("PATH", (dir_ / "bin").c_str());

  ASSERT_TRUE(start_node(proc_, start_with(), 5));
  auto comfy = comfy_start((dir_ / "ComfyUI").string(), 8188);
  ASSERT_TRUE(comfy) << comfy.error();
  EXPECT_EQ(stop_node(proc_), text("stopped"));
  EXPECT_TRUE(log_.wait_for_ends(2));
  // Nobody else ends the stand-in ComfyUI; it runs until killed, so its pid is still its own.
  ::kill(std::stoi(comfy->get<std::string>().substr(std::string_view("started pid=").size())), SIGKILL);
}

TEST_F(Supervisor, AFolderAsTheAgentCannotBeStarted) {
  ScopedEnv agent_bin("OSTREL_AGENT_BIN", dir_.path().c_str());
  EXPECT_EQ(start_node(proc_, start_with(), 5), error("启动 " + dir_.path().string() + " 失败：" +
                                                      std::make_error_code(std::errc::permission_denied).message()));
  EXPECT_EQ(node_running(proc_), Json(false));
}

TEST_F(Supervisor, AFailingDataFolderStartsNothing) {
  auto failing = []() -> std::expected<std::optional<std::uint16_t>, std::string> {
    return std::unexpected("数据目录不可用");
  };
  EXPECT_EQ(start_node(proc_, start_with(failing), 5), error("数据目录不可用"));
  EXPECT_EQ(node_running(proc_), Json(false));
}

// When a relay thread can't be made, the agent is not left running with a pipe nobody reads.
TEST_F(Supervisor, NoAgentRunsWithoutAReader) {
  AgentStart start = start_with();
  int launches = 0;
  start.launch_relay = [&launches](std::move_only_function<void()> relay) -> std::expected<void, std::error_code> {
    if (++launches == 2) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return launch_detached_thread(std::move(relay));
  };
  EXPECT_EQ(start_node(proc_, start, 5),
            error("启动 " + kFakeAgent.string() + " 失败：无法创建读取输出的线程（" +
                  std::make_error_code(std::errc::resource_unavailable_try_again).message() + "）"));
  EXPECT_EQ(node_running(proc_), Json(false));
  EXPECT_TRUE(log_.wait_for_ends(1)) << "the one relay that started saw the killed agent's output end";
}

// The fake, printing the bytes and exiting, with its standard output for the test to read.
Child print_and_exit(const std::filesystem::path& dir, std::string_view bytes) {
  std::filesystem::path file = dir / "output";
  EXPECT_TRUE(write_file(file, bytes));
  SpawnOptions options;
  options.program = kFakeAgent;
  options.environment = {{"FAKE_AGENT_STDOUT", file.string()}, {"FAKE_AGENT_EXIT", "0"}};
  auto child = Child::spawn(options);
  if (!child) throw std::runtime_error("the fake agent did not start: " + child.error().message());
  return std::move(*child);
}

TEST_F(Supervisor, TheRelayPassesEveryLineThenTheEnd) {
  std::string long_line;
  for (int i = 0; i < 68267; ++i) long_line += "任";  // 200 KiB, 3 bytes a character
  Child child =
      print_and_exit(dir_.path(), "first\r\n\r\nbad \xC3( byte\n" + long_line + "\ncr\rinside\nlast without end");
  relay_agent_output(log_.sink(), child.take_stdout());
  child.kill_and_wait();

  auto lines = log_.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 3), (std::vector<std::string>{"first", "", "bad \uFFFD( byte"}));
  EXPECT_EQ(std::vector(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"cr\rinside", "last without end", std::string(kAgentOutputEnd)}));
  std::vector<std::string> pieces(lines.begin() + 3, lines.end() - 3);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].size(), kMaxAgentLogLine) << "piece " << i;
    if (i + 1 < pieces.size()) {
      EXPECT_GT(pieces[i].size(), kMaxAgentLogLine - 3) << "cut as late as it can";
    }
    EXPECT_TRUE(is_valid_utf8(pieces[i])) << "piece " << i;
    joined += pieces[i];
  }
  EXPECT_EQ(joined, long_line);
}

TEST_F(Supervisor, ASinkThatFailsLosesOnlyThatLine) {
  Child child = print_and_exit(dir_.path(), "one\nboom\ntwo\n");
  auto keep = log_.sink();
  relay_agent_output(
      [&keep](const std::string& line) {
        if (line == "boom") throw std::runtime_error("no page listens");
        keep(line);
      },
      child.take_stdout());
  child.kill_and_wait();
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"one", "two", std::string(kAgentOutputEnd)}));
}

}  // namespace
}  // namespace ostrel::desktop
