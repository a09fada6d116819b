#include "desktop/agent_record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/process.hpp"
#include "desktop/supervisor.hpp"
#include "desktop/tests/fake_agent.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::desktop {
namespace {

using fakes::AgentLogLines;
using fakes::kFakeAgent;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;

TEST(AgentRecord, ReadsWhatItWritesAndNothingElse) {
  RecordedAgent agent{4242, 987654, "/opt/ostrel dir/bin/ostrel-agent"};
  EXPECT_EQ(parse_record(record_text(agent)), agent);
  EXPECT_EQ(record_text(agent), "4242\n987654\n/opt/ostrel dir/bin/ostrel-agent\n");
  for (const char* text : {"", "4242\n987654\n", "4242\n987654\n/agent", "0\n1\n/agent\n", "x\n1\n/agent\n",
                           "4242\n-1\n/agent\n", "4242\n1\nrelative/agent\n", "4242 \n1\n/agent\n"}) {
    EXPECT_EQ(parse_record(text), std::nullopt) << debug_quoted(text);
  }
}

// The start time is the one field of /proc/<pid>/stat that never changes while the process
// lives; the test's own name holds no blank, so a plain split finds it.
TEST(AgentRecord, AProcessIsKnownByItsStartTimeAndExecutable) {
  auto stat = read_file_text("/proc/self/stat");
  ASSERT_TRUE(stat);
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < stat->size();) {
    auto blank = std::min(stat->find(' ', at), stat->size());
    fields.push_back(stat->substr(at, blank - at));
    at = blank + 1;
  }
  ASSERT_GE(fields.size(), 22u);
  auto self = identify_process(static_cast<std::uint64_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->start_time, std::stoull(fields[21]));
  EXPECT_EQ(self->executable, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(identify_process(static_cast<std::uint64_t>(::getpid())), self) << "the same while it lives";
}

TEST(AgentRecord, LivesInTheProgramsRuntimeFolder) {
  TempDir dir;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    EXPECT_EQ(agent_record_path("com.example.app"), dir.path() / "com.example.app" / "agent.pid");
    struct stat folder {};
    ASSERT_EQ(::stat((dir.path() / "com.example.app").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
  }
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/run", "/no/such/folder"}) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(agent_record_path("com.example.app"), std::nullopt) << (value ? value : "(unset)");
  }
}

// A run of the program is an AgentProc over the record file. The agents are the fake, told to
// record how it was started; an earlier run "ends" by being destroyed without a stop, which
// leaves its agent running as a killed program does.
class Takeover : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Child& decoy : decoys_) decoy.kill_and_wait();
  }

  AgentStart start() const {
    AgentStart start;
    start.log = log_.sink();
    return start;
  }

  std::uint64_t pid_of(const std::expected<Json, std::string>& reply) {
    EXPECT_TRUE(reply && reply->is_string() && reply->get<std::string>().starts_with("pid=")) << reply.value_or(Json());
    if (!reply || !reply->is_string()) return 0;
    return std::stoull(reply->get<std::string>().substr(4));
  }

  // A process of the test's own that a stale record names: it must never be signalled.
  Child& decoy(const std::filesystem::path& program, std::vector<std::string> arguments) {
    SpawnOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.pipe_output = false;
    auto child = Child::spawn(options);
    EXPECT_TRUE(child);
    decoys_.push_back(std::move(*child));
    return decoys_.back();
  }

  static bool runs(Child& child) {
    auto ended = child.try_wait();
    return ended && !*ended;
  }

  bool gone(std::uint64_t pid) {
    return fakes::eventually([pid] { return !identify_process(pid).has_value(); });
  }

  TempDir dir_;
  std::filesystem::path record_file_ = dir_.path() / "agent.pid";
  ScopedEnv agent_bin_{"OSTREL_AGENT_BIN", kFakeAgent.c_str()};
  ScopedEnv record_{"FAKE_AGENT_RECORD", nullptr};
  ScopedEnv wait_for_{"FAKE_AGENT_WAIT_FOR", nullptr};
  ScopedEnv exit_{"FAKE_AGENT_EXIT", nullptr};
  AgentLogLines log_;
  std::deque<Child> decoys_;  // references to its members stay valid as it grows
};

TEST_F(Takeover, TheNextRunTakesOverTheRecordedAgentAndStopsIt) {
  std::uint64_t pid = 0;
  {
    AgentProc first_run(record_file_);
    pid = pid_of(start_node(first_run, start(), 5));
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(parse_record(read_file_text(record_file_).value_or("")), identify_process(pid));
    struct stat file {};
    ASSERT_EQ(::stat(record_file_.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
  }
  ASSERT_TRUE(identify_process(pid)) << "the agent outlives its program";

  AgentProc next_run(record_file_);
  EXPECT_EQ(node_running(next_run), Json(true));
  EXPECT_EQ(start_node(next_run, start(), 5), Json("already_running")) << "no second agent";
  EXPECT_EQ(parse_record(read_file_text(record_file_).value_or(""))->pid, pid);
  EXPECT_EQ(stop_node(next_run), Json("stopped"));
  EXPECT_TRUE(gone(pid)) << "the recorded agent was stopped";
  EXPECT_FALSE(std::filesystem::exists(record_file_)) << "a stopped agent leaves no record";
  EXPECT_EQ(node_running(next_run), Json(false));
  EXPECT_EQ(stop_node(next_run), Json("not_running"));

  // And the quit of the run after it finds nothing to stop.
  AgentProc third_run(record_file_);
  EXPECT_EQ(stop_node(third_run), Json("not_running"));
}

TEST_F(Takeover, AnAgentThatEndsLeavesNoRecord) {
  std::filesystem::path go = dir_.path() / "exit now";
  ScopedEnv wait_for("FAKE_AGENT_WAIT_FOR", go.c_str());
  ScopedEnv exit("FAKE_AGENT_EXIT", "0");
  AgentProc run(record_file_);
  ASSERT_NE(pid_of(start_node(run, start(), 5)), 0u);
  ASSERT_TRUE(std::filesystem::exists(record_file_));
  ASSERT_TRUE(write_file(go, ""));
  EXPECT_TRUE(fakes::eventually([&] { return node_running(run) == Json(false); }));
  EXPECT_FALSE(std::filesystem::exists(record_file_));
}

TEST_F(Takeover, AStaleRecordStartsOneAgentAndSignalsNothing) {
  // A pid that is free now: a process of ours that ended and was reaped.
  Child& ended = decoy("/bin/true", {});
  ended.kill_and_wait();
  const std::uint64_t free_pid = ended.id();
  Child& sleeper = decoy("/bin/sleep", {"600"});
  Child& other_agent = decoy(kFakeAgent, {});
  ASSERT_TRUE(fakes::eventually([&] { return identify_process(other_agent.id())->executable == kFakeAgent; }));
  const RecordedAgent sleeping = identify_process(sleeper.id()).value();
  const RecordedAgent agent = identify_process(other_agent.id()).value();

  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"the process is gone", record_text({free_pid, agent.start_time, kFakeAgent})},
      {"the id runs another program", record_text({sleeping.pid, sleeping.start_time, kFakeAgent})},
      {"the same program, started at another time", record_text({agent.pid, agent.start_time + 1, kFakeAgent})},
      {"the recorded program is another", record_text({agent.pid, agent.start_time, "/usr/bin/ostrel-agent"})},
      {"not a record", "ostrel\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomically(record_file_, c.record, kPrivateFileMode)) << c.name;
    AgentProc run(record_file_);
    EXPECT_EQ(node_running(run), Json(false)) << c.name;
    std::uint64_t pid = pid_of(start_node(run, start(), 5));
    EXPECT_NE(pid, 0u) << c.name;
    EXPECT_NE(pid, sleeper.id()) << c.name;
    EXPECT_NE(pid, other_agent.id()) << c.name;
    EXPECT_EQ(parse_record(read_file_text(record_file_).value_or(""))->pid, pid) << c.name << ": the new agent's";
    EXPECT_EQ(stop_node(run), Json("stopped")) << c.name;
    EXPECT_TRUE(runs(sleeper)) << c.name << ": the other program was signalled";
    EXPECT_TRUE(runs(other_agent)) << c.name << ": the other agent was signalled";
  }
}

}  // namespace
}  // namespace ostrel::desktop
