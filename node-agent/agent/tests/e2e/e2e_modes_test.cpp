// The program's print, dry-run and once modes, run as a child process against the fake hub
// and fake local servers.

#include <fstream>

#include <gtest/gtest.h>

#include "agent/tests/e2e/agent_harness.hpp"
#include "tests/fixtures/fake_hub.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/http_server.hpp"

namespace ostrel::testing {
namespace {

class AgentModes : public AgentTest {
 protected:
  // A hub that would accept anyone, to show that the print and dry-run modes never call it.
  FakeHub hub_{{{HubStep::receive(), HubStep::send_text(hub_envelope("hub.ack", hub_ack_payload(true)))}}};
  FakeLlm llm_;             // found as ollama on --llm-port
  HttpServer not_comfy_;    // answers 404 everywhere: ComfyUI is not reachable on --comfy-port

  std::vector<std::string> local_ports() const {
    return {"--hub", hub_.url(), "--comfy-port", std::to_string(not_comfy_.port()), "--llm-port",
            std::to_string(llm_.port())};
  }
  std::vector<std::string> args(std::vector<std::string> mode) const {
    auto out = local_ports();
    out.insert(out.end(), mode.begin(), mode.end());
    return out;
  }
};

TEST_F(AgentModes, PrintHelloWinsOverTheOtherModesAndWritesThePrettyHello) {
  auto run = this->run(args({"--print-hello", "--dry-run", "--once", "--idle-minutes", "7", "--display-name", "书房",
                             "--account-email", "owner@example.com"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(hub_.connections().empty()) << "the print mode opened a hub connection";

  ASSERT_TRUE(run.out.ends_with("\n"));
  Json hello = json_of(run.out);
  EXPECT_EQ(run.out, to_pretty(hello) + "\n") << "not the pretty layout";
  EXPECT_EQ(hello["type"], "node.hello");
  EXPECT_EQ(hello["v"], "0.1");
  const Json& payload = hello["payload"];
  EXPECT_EQ(payload["agent_version"], "0.0.1");
  EXPECT_EQ(payload["display_name"], "书房");
  EXPECT_EQ(payload["account_email"], "owner@example.com");
  EXPECT_EQ(payload["policy"]["idle_minutes"], 7);
  EXPECT_EQ(payload["benchmark"]["source"], "startup");
  EXPECT_TRUE(payload["device_fingerprint"].get<std::string>().starts_with("fp_"));

  // The four probes in their order; the two ports from the command line replace the defaults.
  const Json& facilities = payload["runtimes"]["facilities"];
  ASSERT_EQ(facilities.size(), 4u) << facilities.dump();
  const char* kinds[] = {"comfyui", "llama_cpp", "ollama", "lumfer"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(facilities[i]["kind"], kinds[i]);
  EXPECT_EQ(facilities[0]["endpoint"], not_comfy_.url());
  EXPECT_EQ(facilities[0]["reachable"], false);
  EXPECT_EQ(facilities[1]["endpoint"], "http://127.0.0.1:8080");
  EXPECT_EQ(facilities[2]["endpoint"], llm_.base_url());
  EXPECT_EQ(facilities[2]["reachable"], true);
  EXPECT_EQ(facilities[2]["version"], "0.3.12");
  EXPECT_EQ(facilities[3]["endpoint"], "http://127.0.0.1:7000");

  // The start-up log: machine, benchmark, one line per facility in probe order, node id.
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = run.err.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(run.err.substr(start, end - start));
  }
  ASSERT_GE(lines.size(), 7u) << run.err;
  EXPECT_TRUE(lines[0].starts_with("[ostrel-agent] 本机：")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[ostrel-agent] CPU 实测 ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("[ostrel-agent] 设施 comfyui    reachable=false version=None ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("[ostrel-agent] 设施 llama_cpp  reachable=")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("[ostrel-agent] 设施 ollama     reachable=true  version=Some(\"0.3.12\") "))
      << lines[4];
  EXPECT_TRUE(lines[5].starts_with("[ostrel-agent] 设施 lumfer     reachable=")) << lines[5];
  std::string node_id = payload["node_id"];
  EXPECT_EQ(lines[6], "[ostrel-agent] node_id = " + node_id + "（指纹 " +
                          payload["device_fingerprint"].get<std::string>() + "）");
}

TEST_F(AgentModes, PrintHeartbeatShowsTheStartUpMachine) {
  struct Case {
    const char* name;
    std::optional<std::string> assume_idle;
    const char* state;
    std::vector<std::string> event_kinds;
  };
  // With idle minutes longer than any session goes without input, the owner counts as present
  // wherever the input idle time comes from (the 5 s fallback without an X display, the
  // session's last input on Windows), and the machine stays active, shown as gated.
  const Case cases[] = {
      {"owner assumed away", "1", "idle", {"became_idle"}},
      {"owner present", std::nullopt, "gated", {}},
  };
  for (const auto& c : cases) {
    auto run = this->run(args({"--print-heartbeat", "--dry-run", "--idle-minutes", "100000000"}),
                         {{"OSTREL_ASSUME_IDLE", c.assume_idle}});
    ASSERT_EQ(run.status, 0) << c.name << "\n" << run.err;
    Json beat = json_of(run.out);
    EXPECT_EQ(run.out, to_pretty(beat) + "\n") << c.name;
    EXPECT_EQ(beat["type"], "node.heartbeat") << c.name;
    const Json& payload = beat["payload"];
    EXPECT_EQ(payload["seq"], 1) << c.name;
    EXPECT_EQ(payload["state"], c.state) << c.name;
    EXPECT_EQ(payload["node_id"].get<std::string>() + "\n", read_file(node_id_file())) << c.name;
    EXPECT_FALSE(payload.contains("current_task_id")) << c.name;
    ASSERT_TRUE(payload["metrics"].is_object()) << c.name;
    EXPECT_EQ(payload["metrics"].size(), 1u) << c.name << ": only cpu_pct: " << payload["metrics"].dump();
    EXPECT_TRUE(payload["metrics"]["cpu_pct"].is_number()) << c.name;
    ASSERT_TRUE(payload["events"].is_array()) << c.name;
    std::vector<std::string> kinds;
    for (const auto& event : payload["events"]) kinds.push_back(event["kind"]);
    EXPECT_EQ(kinds, c.event_kinds) << c.name;
  }
  EXPECT_TRUE(hub_.connections().empty());
}

TEST_F(AgentModes, DryRunWritesTheSummaryIntoNewFolders) {
  auto out = home_ / "reports" / "today" / "summary.json";
  auto run = this->run(args({"--dry-run", "--once", "--out", out.string()}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_TRUE(hub_.connections().empty());

  auto text = read_file(out);
  Json summary = json_of(text);
  EXPECT_EQ(text, to_pretty(summary) + "\n");
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"accepts_new_tasks", "benchmark", "device_fingerprint", "facilities",
                                            "hello", "is_fullscreen_app", "node_id", "on_battery",
                                            "seconds_since_user_input", "state"}));
  EXPECT_EQ(summary["state"], "idle");
  EXPECT_EQ(summary["accepts_new_tasks"], true);
  EXPECT_EQ(summary["is_fullscreen_app"], false);
  EXPECT_EQ(summary["hello"]["type"], "node.hello");
  EXPECT_EQ(summary["hello"]["payload"]["node_id"], summary["node_id"]);
  EXPECT_EQ(summary["facilities"], summary["hello"]["payload"]["runtimes"]["facilities"]);

  // The summary line comes before the line that names the file.
  std::string summary_line = "[ostrel-agent] dry-run：state=idle 可接单=true 空闲=" +
                             std::to_string(summary["seconds_since_user_input"].get<std::uint64_t>()) + "s 电池=" +
                             (summary["on_battery"].get<bool>() ? "true" : "false") + "\n";
  std::string written_line = "[ostrel-agent] 已写入 " + out.string() + "\n";
  auto summary_at = run.err.find(summary_line);
  ASSERT_NE(summary_at, std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with(written_line)) << run.err;
}

TEST_F(AgentModes, DerivedNodeIdIsKeptAndAGivenOneLeavesTheFileAlone) {
  ASSERT_FALSE(std::filesystem::exists(state_dir()));
  auto first = run(args({"--print-hello"}));
  ASSERT_EQ(first.status, 0) << first.err;
  std::string derived = json_of(first.out)["payload"]["node_id"];
  EXPECT_EQ(read_file(node_id_file()), derived + "\n") << "written into the new --state-dir";

  auto again = run(args({"--dry-run"}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json_of(again.out)["node_id"], derived);

  auto given = run(args({"--print-hello", "--node-id", "node_0badc0de"}));
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(json_of(given.out)["payload"]["node_id"], "node_0badc0de");
  EXPECT_EQ(read_file(node_id_file()), derived + "\n") << "a given id is not stored";

  auto invalid = run(args({"--print-hello", "--node-id", "node_0BADC0DE"}));
  EXPECT_EQ(invalid.status, 1);
  EXPECT_TRUE(invalid.out.empty()) << invalid.out;
  EXPECT_TRUE(invalid.err.ends_with(
      "[ostrel-agent] 失败：--node-id 不合法（协议要求 ^(dev|node)_[0-9a-f]{8}$）：node_0BADC0DE\n"))
      << invalid.err;
  EXPECT_EQ(invalid.err.find("\"type\""), std::string::npos);
}

// The state folder is --state-dir, else OSTREL_HOME: the node id is written there, and the
// hello's benchmark reads both histories from there. The last resort, .ostrel in the home
// folder, is the real user's profile on Windows, which no test writes to; the state library's
// tests cover it.
TEST_F(AgentModes, TheStateFolderIsTheOptionElseOstrelHome) {
  struct Case {
    const char* name;
    bool option;
    std::filesystem::path want;
  };
  const auto from_env = home_ / "from-env";
  const Case cases[] = {
      {"--state-dir wins", true, state_dir()},
      {"OSTREL_HOME", false, from_env},
  };
  for (const auto& c : cases) {
    for (const auto& folder : {state_dir(), from_env}) std::filesystem::remove_all(folder);
    std::filesystem::create_directories(c.want);
    std::ofstream(c.want / "bench_history.json")
        << R"({"sd15_512_samples": [{"seconds": 12.0, "at": "2026-01-01T00:00:00.000Z"}]})";
    std::ofstream(c.want / "llm_history.json") << "[42.0]";

    auto mode = args({"--print-hello"});
    if (c.option) mode.insert(mode.begin(), {"--state-dir", state_dir().string()});
    auto run = run_process(kAgentBinary, mode, options({{"OSTREL_HOME", from_env.string()}}));
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    Json payload = json_of(run.out)["payload"];
    EXPECT_EQ(payload["benchmark"]["sd15_512_seconds"], 12.0) << c.name;
    EXPECT_EQ(payload["benchmark"]["llm_decode_tps"], 42.0) << c.name;
    for (const auto& folder : {state_dir(), from_env}) {
      EXPECT_EQ(std::filesystem::exists(folder / "node_id"), folder == c.want) << c.name << ": " << folder;
    }
  }
}

TEST_F(AgentModes, OnceSendsHelloAndOneHeartbeatThenCloses) {
  FakeHub hub({{HubStep::receive(),
                HubStep::send_text(hub_envelope("hub.ack", hub_ack_payload(true, {{"credibility", 0.8},
                                                                                   {"heartbeat_interval_s", 1}})))}});
  auto run = this->run({"--once", "--hub", hub.url(), "--comfy-port", std::to_string(not_comfy_.port()),
                        "--llm-port", std::to_string(llm_.port())});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_TRUE(run.err.ends_with("[ostrel-agent] --once 完成：accepted=true node_status=online credibility=Some(0.8)\n"))
      << run.err;

  ASSERT_TRUE(hub.wait_ended(0));
  auto seen = hub.connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/ws/node");
  const auto& frames = seen[0].frames;
  ASSERT_EQ(frames.size(), 3u) << "hello, one heartbeat, close";
  EXPECT_EQ(frames[0].kind, HubFrame::Kind::Text);
  EXPECT_EQ(frames[1].kind, HubFrame::Kind::Text);
  EXPECT_EQ(frames[2].kind, HubFrame::Kind::Close);
  EXPECT_FALSE(frames[2].close_code.has_value()) << "a close frame without status";

  Json hello = frames[0].json();
  EXPECT_EQ(frames[0].data, to_compact(hello)) << "the hello goes out compact";
  EXPECT_EQ(hello["type"], "node.hello");
  std::string node_id = hello["payload"]["node_id"];
  EXPECT_EQ(read_file(node_id_file()), node_id + "\n");
  Json beat = frames[1].json();
  EXPECT_EQ(beat["type"], "node.heartbeat");
  EXPECT_EQ(beat["payload"]["seq"], 1);
  EXPECT_EQ(beat["payload"]["node_id"], node_id);
  // The live agent's own signals, which only a monitor samples, and the once mode starts none.
  EXPECT_EQ(beat["payload"]["metrics"].dump(), R"({"cpu_pct":0.0})");
  // The once mode writes its probe into the work folder and leaves the folder behind.
  EXPECT_TRUE(std::filesystem::is_directory(state_dir() / "work"));
  EXPECT_FALSE(std::filesystem::exists(state_dir() / "work" / ".ostrel-write-probe"));
}

TEST_F(AgentModes, OnceFailsWithTheReasonWhenTheHubRefuses) {
  struct Case {
    const char* name;
    std::vector<HubScript> script;
    std::string failure;
  };
  HubScript rejected_with_reason{
      HubStep::receive(),
      HubStep::send_text(hub_envelope("hub.ack", hub_ack_payload(false, {{"reason", "节点已被封禁"}})))};
  HubScript rejected_bare{HubStep::receive(), HubStep::send_text(hub_envelope(
                                                  "hub.ack", hub_ack_payload(false, {{"node_status", "banned"}})))};
  HubScript hangs_up{HubStep::receive(), HubStep::close()};
  const Case cases[] = {
      {"rejected with a reason", {rejected_with_reason}, "[ostrel-agent] 失败：握手被拒: 节点已被封禁\n"},
      {"rejected without a reason", {rejected_bare}, "[ostrel-agent] 失败：握手被拒: node_status=banned\n"},
      {"hub hangs up", {hangs_up}, "[ostrel-agent] 失败："},
  };
  for (const auto& c : cases) {
    FakeHub hub(c.script);
    auto run = this->run({"--once", "--hub", hub.url(), "--comfy-port", std::to_string(not_comfy_.port()),
                          "--llm-port", std::to_string(llm_.port())});
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.err;
    EXPECT_TRUE(run.out.empty()) << c.name;
    auto last_line = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    EXPECT_TRUE(last_line.starts_with(c.failure)) << c.name << ": " << last_line;
    EXPECT_EQ(run.err.find("--once 完成"), std::string::npos) << c.name;
  }

  // No hub at all: the failure names the connection.
  std::uint16_t closed_port;
  {
    FakeHub gone;
    closed_port = gone.port();
  }
  auto run = this->run({"--once", "--hub", "ws://127.0.0.1:" + std::to_string(closed_port) + "/ws/node"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("[ostrel-agent] 失败：连接失败"), std::string::npos) << run.err;
}

TEST_F(AgentModes, OnceEndsWhenTheWorkFolderCannotBeMade) {
  std::filesystem::create_directories(state_dir());
  std::ofstream(state_dir() / "blocker") << "a file where the work folder's parent should be";
  auto work = state_dir() / "blocker" / "work";
  auto printed = run(args({"--print-hello", "--work-dir", work.string()}));
  EXPECT_EQ(printed.status, 0) << "the print mode does not need the work folder\n" << printed.err;

  auto once = run(args({"--once", "--work-dir", work.string()}));  // hub_ would accept
  EXPECT_EQ(once.status, 1);
  EXPECT_NE(once.err.find("[ostrel-agent] 失败：创建 " + work.string() + " 失败: "), std::string::npos) << once.err;
  EXPECT_TRUE(hub_.connections().empty()) << "nothing was sent to the hub";
}

}  // namespace
}  // namespace ostrel::testing
