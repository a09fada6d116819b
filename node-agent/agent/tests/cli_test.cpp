#include "agent/cli.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/files.hpp"

#include "tests/fixtures/run_process.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

using testing::run_process;
using testing::ScopedEnv;
using testing::TempDir;

std::expected<Cli, int> parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"ostrel-agent"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return parse_cli(static_cast<int>(argv.size()), argv.data());
}

std::string read_file(const std::filesystem::path& path) { return read_file_text(path).value_or(""); }

TEST(CliParse, GivesDefaultsWithoutOptions) {
  auto cli = parse({});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->hub, "ws://127.0.0.1:4000/ws/node");
  EXPECT_EQ(cli->idle_minutes, 5u);
  EXPECT_FALSE(cli->print_hello || cli->print_heartbeat || cli->once || cli->dry_run);
  EXPECT_FALSE(cli->out || cli->node_id || cli->display_name || cli->account_email);
  EXPECT_FALSE(cli->state_dir || cli->work_dir || cli->comfy_port || cli->llm_port);
}

TEST(CliParse, ReadsEveryOption) {
  auto cli = parse({"--print-hello", "--print-heartbeat", "--out", "o.json", "--hub", "wss://h/ws/node", "--once",
                    "--dry-run", "--node-id", "node_0123abcd", "--display-name", "书房", "--account-email",
                    "a@b.c", "--idle-minutes", "18446744073709551615", "--state-dir", "s", "--work-dir", "w",
                    "--comfy-port", "0", "--llm-port=65535"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_TRUE(cli->print_hello && cli->print_heartbeat && cli->once && cli->dry_run);
  EXPECT_EQ(cli->out, std::filesystem::path("o.json"));
  EXPECT_EQ(cli->hub, "wss://h/ws/node");
  EXPECT_EQ(cli->node_id, "node_0123abcd");
  EXPECT_EQ(cli->display_name, "书房");
  EXPECT_EQ(cli->account_email, "a@b.c");
  EXPECT_EQ(cli->idle_minutes, 18446744073709551615ULL);
  EXPECT_EQ(cli->state_dir, std::filesystem::path("s"));
  EXPECT_EQ(cli->work_dir, std::filesystem::path("w"));
  EXPECT_EQ(cli->comfy_port, 0);
  EXPECT_EQ(cli->llm_port, 65535);
}

TEST(CliParse, RepairsTextThatWillReachTheWire) {
  auto cli = parse({"--display-name", "bad\xff"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->display_name, "bad\xEF\xBF\xBD");
}

TEST(CliParse, ChoosesTheFirstMatchingMode) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::Normal},
      {{"--once"}, Mode::Once},
      {{"--once", "--dry-run"}, Mode::DryRun},
      {{"--dry-run", "--print-heartbeat"}, Mode::PrintHeartbeat},
      {{"--print-hello", "--dry-run", "--once"}, Mode::PrintHello},
  };
  for (const auto& c : cases) {
    auto cli = parse(c.args);
    ASSERT_TRUE(cli.has_value());
    EXPECT_EQ(choose_mode(*cli), c.mode) << ::testing::PrintToString(c.args);
  }
}

class AgentBinary : public ::testing::Test {
 protected:
  const std::filesystem::path binary{OSTREL_AGENT_BIN};
};

TEST_F(AgentBinary, RefusesInvalidCommandLinesWithStatusTwo) {
  const std::vector<std::string> cases[] = {
      {"--idle-minutes", "-1"}, {"--llm-port", "65536"}, {"--comfy-port", "80x"},
      {"--idle-minutes", "0x10"}, {"--bogus"},        {"--out"},
      {"extra"},                  {"-o", "x"},        {"--idle-minutes", ""},
      {"--print-hello=false"},    {"--once=0"},       {"--dry-run=yes"},
  };
  for (const auto& args : cases) {
    auto run = run_process(binary, args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_FALSE(run.err.empty());
  }
}

TEST_F(AgentBinary, AnswersHelpAndVersionOnStandardOutput) {
  auto version = run_process(binary, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ostrel-agent 0.0.1\n");

  auto help = run_process(binary, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.empty());
  for (const char* expected :
       {"ostrel 节点客户端 CLI", "--print-hello", "--print-heartbeat", "--out PATH", "--hub URL",
        "ws://127.0.0.1:4000/ws/node", "--once", "--dry-run", "--node-id dev_xxxxxxxx",
        "--display-name DISPLAY_NAME", "--account-email ACCOUNT_EMAIL", "--idle-minutes IDLE_MINUTES",
        "--state-dir DIR", "--work-dir DIR", "--comfy-port PORT", "--llm-port PORT",
        "Hub 的节点 WS 地址", "本地策略：连续多少分钟无输入才接单", "IDLE_MINUTES=5"}) {
    EXPECT_NE(help.out.find(expected), std::string::npos) << expected;
  }
  // Options are listed in their declaration order.
  EXPECT_LT(help.out.find("--print-hello"), help.out.find("--hub"));
  EXPECT_LT(help.out.find("--comfy-port"), help.out.find("--llm-port"));
}

TEST_F(AgentBinary, RefusesBothPrintModesBeforeTouchingTheDisk) {
  TempDir dir;
  auto state = dir / "never-made";
  auto run = run_process(binary, {"--print-hello", "--print-heartbeat", "--state-dir", state.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "[ostrel-agent] 失败：--print-hello 与 --print-heartbeat 只能选一个\n");
  EXPECT_TRUE(run.out.empty());
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST(WriteJsonOutput, CreatesMissingFoldersAndEndsWithALineFeed) {
  TempDir dir;
  auto out = dir / "a" / "b" / "summary.json";
  Json value = {{"z", 1.0}, {"a", Json::array({"x"})}};
  ASSERT_TRUE(write_json_output(out, value).has_value());
  EXPECT_EQ(read_file(out), "{\n  \"a\": [\n    \"x\"\n  ],\n  \"z\": 1.0\n}\n");
  // Writing again truncates.
  ASSERT_TRUE(write_json_output(out, Json::object()).has_value());
  EXPECT_EQ(read_file(out), "{}\n");
}

TEST(WriteJsonOutput, ReportsTheFileItCouldNotWrite) {
  TempDir dir;
  std::ofstream(dir / "plain-file") << "x";
  auto out = dir / "plain-file" / "out.json";
  auto written = write_json_output(out, Json::object());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "写入 " + out.string());
  EXPECT_EQ(written.error().alternate(), "写入 " + out.string() + ": Not a directory");
}

TEST(ResolvePort, TakesTheOptionThenTheFirstVariableThatParses) {
  static const char* const kNames[] = {"OSTREL_TEST_PORT_A", "OSTREL_TEST_PORT_B"};
  struct Case {
    std::optional<std::uint16_t> option;
    const char* a;
    const char* b;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {0, "8190", nullptr, 0},
      {std::nullopt, " 8190 ", nullptr, 8190},
      {std::nullopt, "letters", "8191", 8191},
      {std::nullopt, "70000", nullptr, std::nullopt},
      {std::nullopt, "+8192", nullptr, 8192},
      {std::nullopt, "-1", "", std::nullopt},
      {std::nullopt, nullptr, "\t65535\n", 65535},
      {std::nullopt, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv a(kNames[0], c.a);
    ScopedEnv b(kNames[1], c.b);
    EXPECT_EQ(resolve_port(c.option, kNames), c.port) << (c.a ? c.a : "unset") << " / " << (c.b ? c.b : "unset");
  }
}

TEST(ContainerRuntime, FindsTheFirstHitInPathOrder) {
  TempDir dir;
  auto make = [&](const std::string& relative) {
    std::filesystem::create_directories((dir / relative).parent_path());
    std::ofstream(dir / relative) << "";
  };
  const std::string suffix(executable_suffix());  // ".exe" on Windows
  make("only-podman/podman" + suffix);
  make("podman-first/podman" + suffix);
  make("docker-later/docker" + suffix);
  make("both/docker" + suffix);
  make("both/podman" + suffix);
  make("bare-name/docker");  // on Windows no program, whatever its name says
  std::filesystem::create_directories(dir / "empty");
  auto p = [&](const char* name) { return (dir / name).string(); };

  struct Case {
    std::string path;
    const char* runtime;
  };
  // The platform's separator, and the other one, which separates nothing there.
  const std::string sep(1, path_list_separator());
  const std::string other = sep == ":" ? ";" : ":";
  const Case cases[] = {
      {p("empty") + sep + p("only-podman"), "podman"},
      {p("podman-first") + sep + p("docker-later"), "podman"},
      {p("both"), "docker"},
      {p("empty") + other + p("both"), "none"},
      {p("bare-name"), executable_suffix().empty() ? "docker" : "none"},
      {"", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_container_runtime_in({}, c.path), c.runtime) << c.path;
  }
  EXPECT_EQ(detect_container_runtime_in({}, std::nullopt), "none");

  // The fixed paths come before PATH; a folder counts as present.
  const std::filesystem::path fixed[] = {dir / "missing" / "docker", dir / "both"};
  std::filesystem::create_directories(dir / "podman-dir" / "podman");
  const std::filesystem::path fixed_podman[] = {dir / "podman-dir" / "podman"};
  EXPECT_EQ(detect_container_runtime_in(fixed_podman, p("both")), "podman");
  EXPECT_EQ(detect_container_runtime_in(fixed, p("only-podman")), "docker");
}

}  // namespace
}  // namespace ostrel
