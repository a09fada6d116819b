/*
 * Calls the desktop's commands by name with JSON arguments and checks the replies. A result has
 * two layers: an empty optional means the name is not in the table, otherwise it holds either a
 * JSON reply or an error text. The fixture replaces the App's event and browser hooks and gives it
 * folders of its own, so what one command saves a later one in the same test can load. Only the
 * test that starts the node points at the fake agent, and it stops that agent through the quit
 * path.
 */
#include "desktop/commands.hpp"

#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "desktop/hub.hpp"
#include "desktop/tests/fake_agent.hpp"
#include "desktop/tests/user_folders.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel::desktop {
namespace {

using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;

// Throws on malformed JSON, so a typing mistake in a test's literal fails that test and is not
// taken for a refused argument.
Json args(const char* text) { return parse_json(text).value(); }

// An App whose agent can be found nowhere and whose opener records what it is given, with user
// folders of its own.
class Commands : public testing::UserFoldersTest {
 protected:
  Commands() {
    app_.emit = [](std::string_view, const Json&) {};
    app_.own_folder = dir_.path();
    // Reports success without opening anything; a test learns from opened_ whether a command got
    // as far as the opener.
    app_.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
      opened_.push_back(url);
      return {};
    };
  }

  TempDir dir_;
  ScopedEnv agent_bin_{"OSTREL_AGENT_BIN", nullptr};
  ScopedEnv path_{"PATH", ""};
  // Declared before app_, so it outlives the opener that appends to it.
  std::vector<std::string> opened_;
  App app_;
};

TEST_F(Commands, ANameOutsideTheTableIsLeftToTheShell) {
  // Near misses of real names: a plural, another letter case, the empty name and a trailing blank.
  // Names must match exactly.
  for (const char* name : {"start_nodes", "Start_node", "", "open_url "}) {
    EXPECT_FALSE(dispatch_command(app_, name, args("{}")).has_value()) << name;
  }
}

TEST_F(Commands, RefusesArgumentsBeforeTheCommandRuns) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* error;
  };
  // The numbers sit just outside the ranges: 4294967296 is one above the largest u32 and 65536 one
  // above the largest u16. The string "5" is not converted to a number, and a required argument
  // that is null is reported as missing.
  const Case cases[] = {
      {"start_node", R"({"idleMinutes":-1})",
       "命令 start_node 的参数 idleMinutes 不对：invalid value: integer `-1`, expected u32"},
      {"start_node", R"({"idleMinutes":1.5})",
       "命令 start_node 的参数 idleMinutes 不对：invalid type: floating point `1.5`, expected u32"},
      {"start_node", R"({"idleMinutes":4294967296})",
       "命令 start_node 的参数 idleMinutes 不对：invalid value: integer `4294967296`, expected u32"},
      {"start_node", R"({"idleMinutes":"5"})",
       "命令 start_node 的参数 idleMinutes 不对：invalid type: string \"5\", expected u32"},
      {"comfy_start", R"({"installDir":"/opt/comfy","port":65536})",
       "命令 comfy_start 的参数 port 不对：invalid value: integer `65536`, expected u16"},
      {"comfy_start", R"({"port":8188})", "命令 comfy_start 缺少参数 installDir"},
      {"comfy_save", R"({"url":"u","installDir":"d","port":65536})",
       "命令 comfy_save 的参数 port 不对：invalid value: integer `65536`, expected u16"},
      {"save_token", R"({"token":["t"]})",
       "命令 save_token 的参数 token 不对：invalid type: sequence, expected a string"},
      {"comfy_start", R"({"installDir":7,"port":8188})",
       "命令 comfy_start 的参数 installDir 不对：invalid type: integer `7`, expected a string"},
      {"open_url", R"({})", "命令 open_url 缺少参数 url"},
      {"open_url", R"({"url":null})", "命令 open_url 缺少参数 url"},
      {"comfy_probe", R"(["http://127.0.0.1:8188"])", "命令 comfy_probe 的参数必须是一个对象"},
  };
  for (const auto& c : cases) {
    // Comparing with a filled optional checks two things at once: the name was found, and the
    // reply is exactly this error.
    EXPECT_EQ(dispatch_command(app_, c.command, args(c.arguments)),
              std::optional<CommandReply>(std::unexpected(c.error)))
        << c.command << " " << c.arguments;
  }
  // The refused open_url cases never reached the opener.
  EXPECT_TRUE(opened_.empty());
}

// Minutes missing or null count as not given: the command runs (and here finds no agent).
TEST_F(Commands, OptionalIdleMinutesMayBeMissingOrNull) {
  // 4294967295 is the largest u32 and must be accepted. A bare null in place of the whole object
  // counts as no arguments, while the array in the test above is refused.
  for (const char* arguments : {R"({})", R"({"idleMinutes":null})", "null", R"({"idleMinutes":4294967295})"}) {
    auto reply = dispatch_command(app_, "start_node", args(arguments));
    // The outer value is there and the inner one is an error: the arguments passed and the command
    // itself failed.
    ASSERT_TRUE(reply && !*reply) << arguments;
    EXPECT_TRUE((*reply).error().starts_with("找不到接单程序 ostrel-agent。")) << (*reply).error();
  }
}

TEST_F(Commands, RepliesOfTheSimpleCommands) {
  // Stopping when nothing runs is an ordinary reply, not an error.
  EXPECT_EQ(dispatch_command(app_, "stop_node", args("{}")), std::optional<CommandReply>(Json("not_running")));
  EXPECT_EQ(dispatch_command(app_, "node_running", args("{}")), std::optional<CommandReply>(Json(false)));

  // A command with nothing to return replies JSON null, and the address reaches the opener
  // unchanged, query included.
  EXPECT_EQ(dispatch_command(app_, "open_url", args(R"({"url":"https://hub.example/a?b=1&c=2"})")),
            std::optional<CommandReply>(Json(nullptr)));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://hub.example/a?b=1&c=2"});
  auto refused = dispatch_command(app_, "open_url", args(R"({"url":"file:///etc/passwd"})"));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_TRUE((*refused).error().starts_with("无法打开浏览器：")) << (*refused).error();
  // Still the one address from before, so the file address was refused ahead of the opener.
  EXPECT_EQ(opened_.size(), 1u);

  auto empty = dispatch_command(app_, "comfy_start", args(R"({"installDir":"  ","port":8188})"));
  EXPECT_EQ(empty, std::optional<CommandReply>(std::unexpected("先填 ComfyUI 安装目录（含 main.py 的那一层）")));
}

// The settings commands reply what the pages read: ComfyCfg's members in their order, the token.
TEST_F(Commands, SettingsRepliesKeepTheirMembersInOrder) {
  // 65535 is the largest port accepted. The argument is named installDir but the reply's member is
  // install_dir, and the doubled backslash is JSON's escape for a single one.
  auto saved = dispatch_command(app_, "comfy_save",
                                args(R"({"url":"http://127.0.0.1:65535","installDir":"D:\\ComfyUI","port":65535})"));
  ASSERT_TRUE(saved && *saved) << (saved ? (*saved).error() : "unknown");
  EXPECT_EQ(to_compact(**saved), R"({"url":"http://127.0.0.1:65535","install_dir":"D:\\ComfyUI","port":65535})");
  auto loaded = dispatch_command(app_, "comfy_load", args("{}"));
  ASSERT_TRUE(loaded && *loaded);
  // The comparison above covers the order of the members; this one checks that loading gives back
  // what was saved.
  EXPECT_EQ(**loaded, **saved);

  // The order matters: the token is null before it is saved and null again after it is cleared, so
  // both ends of its life are checked. value() throws if a command replies with an error.
  EXPECT_EQ(to_compact(dispatch_command(app_, "load_token", args("{}"))->value()), "null");
  EXPECT_EQ(to_compact(dispatch_command(app_, "save_token", args(R"({"token":"tok-1"})"))->value()), "null");
  EXPECT_EQ(to_compact(dispatch_command(app_, "load_token", args("{}"))->value()), R"("tok-1")");
  EXPECT_EQ(to_compact(dispatch_command(app_, "clear_token", args("{}"))->value()), "null");
  EXPECT_EQ(to_compact(dispatch_command(app_, "load_token", args("{}"))->value()), "null");

  // The doubled braces are fmt's escape for literal ones. The expected addresses come from
  // hub_endpoint() itself, so the test holds whichever hub the build names.
  EXPECT_EQ(to_compact(dispatch_command(app_, "hub_endpoint", args("{}"))->value()),
            fmt::format(R"({{"base":"{}","ws":"{}"}})", hub_endpoint().base, hub_endpoint().ws));
}

// Through the table the agent gets the stored ComfyUI port, its lines come back as agent-log
// events, and quit stops it.
TEST_F(Commands, StartNodeThroughTheTable) {
  fakes::AgentLogLines events;
  auto log_line = events.sink();
  // Takes the place of the fixture's silent hook and passes on only agent-log events. It refers to
  // locals of this test, so the agent must be stopped and its relays ended before the body
  // returns.
  app_.emit = [&](std::string_view event, const Json& payload) {
    if (event == "agent-log") log_line(payload.get<std::string>());
  };
  auto record_file = root_ / "record.json";
  ScopedEnv agent_bin("OSTREL_AGENT_BIN", fakes::kFakeAgent.c_str());
  ScopedEnv record("FAKE_AGENT_RECORD", record_file.c_str());
  // The start below carries no port, so the 8190 found in COMFY_PORT must come from these saved
  // settings.
  ASSERT_TRUE(
      dispatch_command(app_, "comfy_save", args(R"({"url":"http://127.0.0.1:8190","installDir":"","port":8190})")));

  // Zero idle minutes reach the agent as OSTREL_ASSUME_IDLE=1, checked below.
  auto started = dispatch_command(app_, "start_node", args(R"({"idleMinutes":0})"));
  ASSERT_TRUE(started && *started) << (started ? (*started).error() : "unknown");
  EXPECT_TRUE((*started)->get<std::string>().starts_with("pid=")) << **started;
  // The fake announces its record with this line, so the file can be read once afterwards without
  // polling.
  ASSERT_TRUE(events.wait_for_count("[fake-agent] recorded", 1));
  auto got = fakes::read_record(record_file);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("env").value("COMFY_PORT", ""), "8190");
  EXPECT_EQ(got->at("env").value("OSTREL_ASSUME_IDLE", ""), "1");

  stop_agent_for_quit(app_);
  EXPECT_EQ(to_compact(dispatch_command(app_, "node_running", args("{}"))->value()), "false");
  EXPECT_TRUE(events.wait_for_ends(2)) << "both relays end once the agent is gone";
}

TEST_F(Commands, QuitWithNoAgentHeld) {
  // Quitting must also work when no agent was ever started, and must leave the state at not
  // running.
  stop_agent_for_quit(app_);
  EXPECT_EQ(dispatch_command(app_, "node_running", args("{}")), std::optional<CommandReply>(Json(false)));
}

}  // namespace
}  // namespace ostrel::desktop
