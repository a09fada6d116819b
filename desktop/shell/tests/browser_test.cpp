// The page API, the origin policy and the tray menu inside the real shell: the shell's test
// program shows the test pages, whose scripts report what they saw through a test command.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "desktop/hub.hpp"
#include "desktop/shell/page_api.hpp"
#include "desktop/shell/tests/desktop_session.hpp"
#include "desktop/supervisor.hpp"
#include "tests/fixtures/http_server.hpp"

namespace ostrel::testing {
namespace {

constexpr std::string_view kTitle = "ostrel 节点";
constexpr std::string_view kReport = "report: ";

class ShellInTheView : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.failure().empty()) GTEST_SKIP() << session_.failure();
  }

  void start(std::string page, std::string foreign = "") {
    ProcessOptions options = session_.program_options();
    options.pipe_input = true;
    app_ = std::make_unique<ChildProcess>(OSTREL_SHELL_TEST_APP, std::vector<std::string>{page, foreign}, options);
  }

  // The reports so far, in order.
  std::vector<Json> reports() {
    std::vector<Json> out;
    for (const auto& line : app_->err_lines()) {
      if (!line.starts_with(kReport)) continue;
      if (auto report = parse_json(std::string_view(line).substr(kReport.size()))) out.push_back(*report);
    }
    return out;
  }

  // Waits for the report of that step.
  Json report(std::string_view step) {
    std::optional<Json> found;
    app_->wait_until(
        [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            if (!line.starts_with(kReport)) continue;
            auto report = parse_json(std::string_view(line).substr(kReport.size()));
            if (report && report->value("step", "") == step) {
              found = *report;
              return true;
            }
          }
          return false;
        },
        kDesktopLimit);
    EXPECT_TRUE(found.has_value()) << "no report of step " << step;
    return found.value_or(Json());
  }

  void send(const std::string& line) { ASSERT_TRUE(app_->write_input(line + "\n")); }

  DesktopSession session_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(ShellInTheView, InvokeAnswersWithRepliesAndRejectsWithPlainTexts) {
  start("api.html");
  Json shape = report("shape");
  EXPECT_EQ(shape["invoke"], "function");
  EXPECT_EQ(shape["listen"], "function");
  EXPECT_EQ(shape["frozen"], true);
  EXPECT_EQ(shape["replaced"], false);
  EXPECT_EQ(shape["title"], "接口测试页");  // served as UTF-8 without a charset in the page
  EXPECT_EQ(shape["text"], "测试页：命令与回答");

  desktop::HubAddr hub = desktop::hub_endpoint();
  Json hub_reply{{"base", hub.base}, {"ws", hub.ws}};
  struct Case {
    std::string_view step;
    Json expected;
  };
  const Case cases[] = {
      {"hub", {{"reply", hub_reply}}},
      {"hub-null-args", {{"reply", hub_reply}}},
      {"unknown", {{"type", "string"}, {"error", "没有命令 hub_endpointx"}}},
      {"bad-args", {{"type", "string"}, {"error", "命令 hub_endpoint 的参数必须是一个对象"}}},
      {"failed", {{"type", "string"}, {"error", "无法写入 /x：拒绝访问"}}},
      {"thrown", {{"type", "string"}, {"error", "命令 test_throw 失败：thrown inside"}}},
      // Straight to the channel, not through invoke: the message must be a JSON text.
      {"raw-object", {{"type", "object"}, {"error", Json::object()}}},
  };
  report("done");
  for (const Case& c : cases) {
    Json got = report(c.step);
    got.erase("step");
    EXPECT_EQ(got, c.expected) << c.step;
  }
}

TEST_F(ShellInTheView, EventsFromAnotherThreadReachEveryListenerOfThePage) {
  start("events.html");
  report("listening");
  // What a relayed output line may hold: markup that ends a script, quotes, the line
  // separators JavaScript source must not hold raw, backslashes, a NUL, Chinese.
  const Json payloads[] = {
      Json(
          "</script><script>window.evil = 1</script> \"quoted\" 'single' \u2028 \u2029 back\\slash \\u0041 NUL\0 中文"),
      Json{{"line", "[ostrel-agent] 已连接 hub"}, {"stream", "stderr"}, {"n", 2}},
  };
  for (const Json& payload : payloads) send("emit agent-log " + to_compact(payload));
  constexpr int kBurst = 500;  // one relay thread's lines arrive complete and in order
  send("burst burst " + std::to_string(kBurst));
  send("emit done null");
  Json burst = report("done")["burst"];
  ASSERT_EQ(burst.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(burst[i], i);

  std::vector<Json> seen;
  for (const Json& r : reports()) {
    if (r["step"] == "agent-log") seen.push_back(r);
    EXPECT_NE(r["step"], "other");
  }
  std::vector<Json> expected;
  for (const Json& payload : payloads) {
    for (const char* handler : {"first", "after-failing"}) {
      expected.push_back(
          {{"step", "agent-log"}, {"handler", handler}, {"got", {{"event", "agent-log"}, {"payload", payload}}}});
    }
  }
  EXPECT_EQ(seen, expected);
}

// The program's main page and commands with a stand-in agent that floods its output. What the
// page shows is read with a script in the page, which waits in the page's queue as a click does.
class FloodedMainPage : public ShellInTheView {
 protected:
  void start_program(const std::string& lines, const std::string& per_second) {
    ProcessOptions options = session_.program_options();
    options.pipe_input = true;
    options.env["OSTREL_AGENT_BIN"] = OSTREL_FAKE_AGENT;
    options.env["FAKE_AGENT_FLOOD"] = lines;
    options.env["FAKE_AGENT_FLOOD_RATE"] = per_second;
    options.env["FAKE_AGENT_RECORD"] = record_.string();
    app_ = std::make_unique<ChildProcess>(OSTREL_SHELL_TEST_APP, std::vector<std::string>{"--program"}, options);
    ASSERT_TRUE(session_.wait_for_window(kTitle).has_value());
  }

  // The agent's process id, once it has started.
  pid_t agent_pid() {
    app_->wait_until([&](const auto&) { return std::filesystem::exists(record_); }, kDesktopLimit);
    auto record = parse_json(read_file_text(record_).value_or("")).value_or(Json());
    return record.value("pid", 0);
  }

  // The page's process row, toggle and last log line, once the page answers; an empty object
  // when it gave no answer in a while (a look sent before the page was there gets none).
  Json look() {
    std::string id = std::to_string(++looks_);
    send("eval " + id +
         " ({proc: document.getElementById('proc').textContent, toggle: document.getElementById('toggle').textContent,"
         " last: document.getElementById('log').textContent.split('\\n').at(-1)})");
    std::string prefix = "eval " + id + ": ";
    auto line = app_->wait_for_line(prefix, std::chrono::seconds(2));
    if (!line) return Json::object();
    return parse_json(std::string_view(*line).substr(line->find(prefix) + prefix.size())).value_or(Json::object());
  }

  // Looks until the page shows what holds, or the desktop limit passes; the last look.
  Json look_until(const std::function<bool(const Json&)>& holds) {
    auto give_up = std::chrono::steady_clock::now() + kDesktopLimit;
    Json seen = look();
    while (!holds(seen) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = look();
    }
    return seen;
  }

  void press_toggle() { send("eval press document.getElementById('toggle').click()"); }

  std::filesystem::path record_ = session_.folder() / "agent.json";
  int looks_ = 0;
};

TEST_F(FloodedMainPage, TheLastLineOfAFloodIsShown) {
  start_program("100000", "0");
  look_until([](const Json& seen) { return seen.value("proc", "") == "未运行"; });
  press_toggle();
  Json seen =
      look_until([](const Json& seen) { return seen.value("last", "").starts_with("[fake-agent] flood end "); });
  EXPECT_TRUE(seen.value("last", "").starts_with("[fake-agent] flood end 100000 at ")) << seen;
  // The start's answer reached the page.
  EXPECT_EQ(seen.value("toggle", ""), "停止接单") << seen;
  EXPECT_NE(agent_pid(), 0);
}

TEST_F(FloodedMainPage, AStopPressedDuringAFloodIsAnswered) {
  start_program("200000", "10000");  // 20 s of lines
  look_until([](const Json& seen) { return seen.value("proc", "") == "未运行"; });
  press_toggle();
  // Pressed once the page knows the agent runs (until then a press starts it again).
  Json flooding = look_until([](const Json& seen) {
    return seen.value("last", "").starts_with("[fake-agent] flood ") && seen.value("proc", "") == "运行中（已上线）";
  });
  pid_t agent = agent_pid();
  ASSERT_NE(agent, 0);
  ASSERT_FALSE(flooding.value("last", "").starts_with("[fake-agent] flood end")) << "the flood was over: " << flooding;

  press_toggle();
  Json stopped = look_until([](const Json& seen) { return seen.value("toggle", "") == "启动接单"; });
  EXPECT_EQ(stopped.value("toggle", ""), "启动接单") << stopped;
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(agent))) << "the agent runs on";
  // Its streams ended with the kill, and the page shows that as their last line.
  Json ended = look_until([](const Json& seen) { return seen.value("last", "") == desktop::kAgentOutputEnd; });
  EXPECT_EQ(ended.value("last", ""), desktop::kAgentOutputEnd) << ended;
}

TEST_F(ShellInTheView, NavigationsAndWindowsToAnotherOriginAreRefused) {
  HttpServer foreign;
  start("nav.html", foreign.url());
  auto window = session_.wait_for_window(kTitle);
  ASSERT_TRUE(window.has_value());
  report("attempted");
  struct Case {
    std::optional<std::pair<int, int>> click;  // where in the window a person clicks first
    std::string refusal;
  };
  const Case cases[] = {
      {std::nullopt, "[ostrel-desktop] 拒绝加载 \"" + foreign.url("/frame.html") + "\""},
      {std::nullopt, "[ostrel-desktop] 拒绝加载 \"" + foreign.url("/main.html") + "\""},
      {std::pair{100, 300}, "[ostrel-desktop] 拒绝打开新窗口 \"" + foreign.url("/window.html") + "\""},
      {std::pair{100, 100}, "[ostrel-desktop] 拒绝打开新窗口 \"" + foreign.url("/link.html") + "\""},
  };
  for (const Case& c : cases) {
    if (c.click) {
      EXPECT_TRUE(session_.click(*window, c.click->first, c.click->second));
    }
    EXPECT_TRUE(app_->wait_for_line(c.refusal, kDesktopLimit)) << c.refusal;
  }

  // The page is still the one that tried, no other window came up, and nothing ever asked the
  // other origin.
  send("emit still-there null");
  EXPECT_EQ(report("still-there")["uri"], "ostrel://app/nav.html");
  EXPECT_EQ(session_.windows_titled(kTitle), std::vector<Window>{*window});
  EXPECT_TRUE(foreign.requests().empty());
}

TEST_F(ShellInTheView, APageOfAnotherOriginGetsNoAnswerFromTheCommands) {
  HttpServer foreign;
  foreign.reply("GET", "/foreign.html", ScriptedReply::text(200, R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const result = { api: typeof window.__OSTREL__ };
  try {
    result.reply = await window.webkit.messageHandlers.ostrel.postMessage(
        JSON.stringify({ cmd: 'test_report', args: { step: 'foreign' } }));
  } catch (error) {
    result.error = error instanceof Error ? error.message : String(error);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(result) });
})();
</script>)", "text/html"));
  foreign.reply("POST", "/report", ScriptedReply::text(204, ""));
  start("idle.html");
  report("ready");

  send("foreign " + foreign.url("/foreign.html"));
  ASSERT_TRUE(foreign.wait_for_requests(2, kDesktopLimit));
  std::optional<Json> result;
  for (const auto& request : foreign.requests()) {
    if (request.path() == "/report") result = parse_json(request.body).value_or(Json());
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (Json{{"api", "undefined"}, {"error", desktop::kRefusedText}}));

  // Back on an own page, which answers again; the foreign page's command never ran.
  send("navigate ostrel://app/idle.html");
  app_->wait_until([](const auto& lines) { return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
                                                    return line.starts_with("report: ");
                                                  }) >= 2; },
                   kDesktopLimit);
  for (const Json& r : reports()) EXPECT_EQ(r["step"], "ready");
  EXPECT_EQ(reports().size(), 2u);
}

TEST_F(ShellInTheView, TheTrayMenuShowsTheHiddenWindowFocused) {
  start("idle.html");
  auto window = session_.wait_for_window(kTitle);
  ASSERT_TRUE(window.has_value());
  send("menu");
  EXPECT_TRUE(app_->wait_for_line("menu: 显示窗口|退出（停止接单）", kDesktopLimit));

  ASSERT_TRUE(session_.request_close(*window));
  ASSERT_TRUE(session_.wait_until_viewable(*window, false));
  send("tray 显示窗口");
  EXPECT_TRUE(session_.wait_until_viewable(*window, true));
  EXPECT_TRUE(session_.wait_until_active(*window));
  // Showing twice changes nothing.
  send("tray 显示窗口");
  send("menu");
  EXPECT_TRUE(app_->wait_until(
      [](const auto& lines) { return std::count(lines.begin(), lines.end(), "menu: 显示窗口|退出（停止接单）") == 2; },
      kDesktopLimit));
  EXPECT_EQ(session_.windows_titled(kTitle), std::vector<Window>{*window});
}

TEST_F(ShellInTheView, TheTrayMenusQuitStopsTheAgentThenEndsWithZero) {
  start("idle.html");
  report("ready");
  send("tray 退出（停止接单）");
  EXPECT_EQ(app_->wait_exit(kDesktopLimit), 0);
  auto lines = app_->err_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stop-agent"), lines.end());
}

}  // namespace
}  // namespace ostrel::testing
