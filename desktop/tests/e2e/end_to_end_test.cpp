// The whole desktop side at once: the built ostrel-desktop on a desktop of the test's own, the
// agent it finds beside itself in the build tree, and the development hub on the port this
// build's hub address names. The owner logged in earlier (a plain session.json), so the main
// page logs in by itself, starts the agent, and the agent comes online at the hub; the tray's
// quit, reached over the session bus as a tray host reaches it, stops the agent and ends the
// program.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "desktop/shell/tests/desktop_session.hpp"
#include "desktop/shell/tray.hpp"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTitle = "ostrel 节点";
constexpr std::string_view kSealedPrefix = "ostrel-sealed:v1:";
// A token the hub is told to accept; what the page stored after an earlier login.
constexpr std::string_view kToken = "dev_5e55101f00d0a11c0ffee0000e2e0001";
// The agent benchmarks the machine before its hello; on a loaded machine that takes a while.
constexpr std::chrono::seconds kAgentLimit{120};

const std::filesystem::path kGdbus = "/usr/bin/gdbus";
const std::filesystem::path kImport = "/usr/bin/import";

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::optional<std::filesystem::path> executable_of(pid_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  return target;
}

// The parent's id from /proc/<pid>/stat: the field after the name, which is in parentheses
// and may itself hold spaces and parentheses.
std::optional<pid_t> parent_of(pid_t pid) {
  auto stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto name_end = stat->rfind(')');
  if (name_end == std::string::npos || name_end + 4 > stat->size()) return std::nullopt;
  // ") S 1234 ..."
  try {
    return static_cast<pid_t>(std::stol(stat->substr(name_end + 4)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) == parent) out.push_back(pid);
  }
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (OSTREL_HUB_TEST_PORT == 0) {
      GTEST_SKIP() << "this build's hub is " << OSTREL_HUB_WS
                   << ", not a development hub on 127.0.0.1 with a port: the program cannot be pointed at one";
    }
    if (!session_.failure().empty()) GTEST_SKIP() << session_.failure();
    hub_ = std::make_unique<ChildProcess>(
        OSTREL_DEV_HUB_BIN, std::vector<std::string>{"--desktop", "--port", std::to_string(OSTREL_HUB_TEST_PORT),
                                                     "--token", std::string(kToken)});
    eventually([&] { return hub_->out().starts_with("ready ") || hub_->wait_exit(0ms).has_value(); }, kAgentLimit);
    if (hub_->out().starts_with("ready ")) return;
    std::string why = hub_->err_lines().empty() ? "" : hub_->err_lines().front();
    // Something else of this machine holds the port: nothing this test can change.
    if (why.find("cannot listen") != std::string::npos) GTEST_SKIP() << why;
    FAIL() << "the development hub did not start: " << why << hub_->out();
  }

  void TearDown() override {
    // A failed run may leave the agent behind its program; it is ended here if it is still the
    // process the test saw.
    if (agent_ && executable_of(*agent_) == std::filesystem::path(OSTREL_AGENT_BIN)) ::kill(*agent_, SIGKILL);
    if (hub_) hub_->kill(SIGTERM);
  }

  // Waits for a line of the hub's log that contains the text, and gives it.
  std::optional<std::string> hub_line(std::string_view text, std::chrono::milliseconds limit = kAgentLimit) {
    std::optional<std::string> found;
    eventually(
        [&] {
          std::string out = hub_->out();
          auto at = out.find(text);
          if (at == std::string::npos) return false;
          auto start = out.rfind('\n', at);
          auto end = out.find('\n', at);
          if (end == std::string::npos) return false;  // the line is not complete yet
          start = start == std::string::npos ? 0 : start + 1;
          found = out.substr(start, end - start);
          return true;
        },
        limit);
    return found;
  }

  // The environment of the program: the desktop's, an agent state folder of the test's own,
  // and nothing of the test's own environment that would point the agent elsewhere.
  ProcessOptions program_options() const {
    ProcessOptions options = session_.program_options();
    options.env["OSTREL_HOME"] = agent_home().string();
    for (const char* name :
         {"OSTREL_AGENT_BIN", "OSTREL_ASSUME_IDLE", "COMFY_PORT", "OSTREL_COMFY_PORT", "LLM_PORT", "OSTREL_LLM_PORT"}) {
      options.env[name] = std::nullopt;
    }
    return options;
  }

  // gdbus prints text outside ASCII as escapes unless its locale is UTF-8, and a machine need
  // not set one: the tray's Chinese labels are looked for in what it prints.
  ProcessOptions gdbus_options() const {
    ProcessOptions options = program_options();
    options.env["LC_ALL"] = "C.UTF-8";
    return options;
  }

  std::filesystem::path agent_home() const { return session_.folder() / "agent-state"; }
  std::filesystem::path session_file() const {
    return session_.folder() / "data" / "com.ostrel.desktop" / "session.json";
  }

  // The tray's menu as the indicator library exports it on the program's bus connection: the
  // item at /org/ayatana/NotificationItem/<tray id, '-' as '_'>, its menu under Menu.
  std::string tray_menu_path() const {
    std::string id(desktop::kTrayId);
    std::ranges::replace(id, '-', '_');
    return "/org/ayatana/NotificationItem/" + id + "/Menu";
  }

  // The menu id of the item with that text, once the menu is on the bus.
  std::optional<int> tray_item_id(std::string_view text) {
    std::optional<int> id;
    const std::regex item("\\((\\d+), \\{[^}]*'label': <'" + std::string(text) + "'>");
    eventually(
        [&] {
          auto layout =
              run_process(kGdbus,
                          {"call", "--session", "--dest", "com.ostrel.desktop", "--object-path", tray_menu_path(),
                           "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"},
                          gdbus_options());
          std::smatch match;
          if (layout.status != 0 || !std::regex_search(layout.out, match, item)) return false;
          id = std::stoi(match[1].str());
          return true;
        },
        kDesktopLimit);
    return id;
  }

  // A click on the item, as the tray host sends it.
  bool click_tray_item(int id) {
    return run_process(
               kGdbus,
               {"call", "--session", "--dest", "com.ostrel.desktop", "--object-path", tray_menu_path(), "--method",
                "com.canonical.dbusmenu.Event", "--", std::to_string(id), "clicked", "<int32 0>", "0"},
               gdbus_options())
               .status == 0;
  }

  // The login of an earlier run, in the plain form an older program wrote.
  void store_plain_login() {
    auto data_folder = session_file().parent_path();
    std::filesystem::create_directories(data_folder);
    ::chmod(data_folder.c_str(), 0700);
    ASSERT_TRUE(write_file_atomically(session_file(), fmt::format(R"({{"token":"{}"}})", kToken), kPrivateFileMode));
  }

  // The program, once its window is up.
  std::unique_ptr<ChildProcess> start_program() {
    auto program = std::make_unique<ChildProcess>(OSTREL_DESKTOP_BIN, std::vector<std::string>{}, program_options());
    EXPECT_TRUE(session_.wait_for_window(kTitle).has_value()) << "no window titled " << kTitle;
    return program;
  }

  // The program's child that runs the build's agent.
  std::optional<pid_t> agent_of(const ChildProcess& program) const {
    for (pid_t child : children_of(program.pid())) {
      if (executable_of(child) == std::filesystem::path(OSTREL_AGENT_BIN)) return child;
    }
    return std::nullopt;
  }

  // Whether the process is still the agent the test saw (not gone, and its id not reused).
  bool agent_runs(pid_t pid) const { return executable_of(pid) == std::filesystem::path(OSTREL_AGENT_BIN); }

  // The tray's quit, clicked as the tray host clicks it.
  void quit_from_tray() {
    auto quit = tray_item_id(desktop::kTrayItems[1].text);
    ASSERT_TRUE(quit.has_value()) << "the tray menu is not on the session bus at " << tray_menu_path();
    ASSERT_TRUE(click_tray_item(*quit));
  }

  DesktopSession session_;
  std::unique_ptr<ChildProcess> hub_;
  std::optional<pid_t> agent_;
};

TEST_F(EndToEnd, AStoredLoginBringsTheAgentOnlineAndTheTraysQuitStopsIt) {
  store_plain_login();
  auto program = start_program();

  // The page logged in with the token and started the agent, which said hello to the hub.
  auto hello = hub_line("← node.hello from ");
  ASSERT_TRUE(hello.has_value()) << "no hello at the hub:\n" << hub_->out();
  auto node_id = read_file_text(agent_home() / "node_id");
  ASSERT_TRUE(node_id.has_value()) << "the agent kept no node id in its state folder " << agent_home();
  EXPECT_NE(hello->find("← node.hello from " + std::string(trim(*node_id)) + " "), std::string::npos)
      << *hello << "\nnot the node of " << agent_home();
  EXPECT_TRUE(hub_line("→ hub.ack accepted").has_value()) << hub_->out();
  EXPECT_NE(hub_line("policy: ").value_or("").find("idle 5 min"), std::string::npos)
      << "the page starts the agent with 5 idle minutes:\n"
      << hub_->out();

  // The agent is the program's own child, found beside it in the build tree.
  agent_ = agent_of(*program);
  ASSERT_TRUE(agent_.has_value()) << "no child of ostrel-desktop runs " << OSTREL_AGENT_BIN;

  // The plain token was read and sealed in place.
  std::string stored;
  EXPECT_TRUE(eventually(
      [&] {
        stored = read_file_text(session_file()).value_or("");
        return stored.starts_with(kSealedPrefix);
      },
      kDesktopLimit))
      << stored;
  EXPECT_EQ(stored.find(kToken), std::string::npos) << "the sealed file holds the token as text";

  // For a person to look at: once the node beats, the page's log shows the agent's lines.
  EXPECT_TRUE(hub_line("← node.heartbeat ").has_value()) << hub_->out();
  EXPECT_EQ(run_process(kImport, {"-window", "root", OSTREL_SCREENSHOT}, program_options()).status, 0)
      << OSTREL_SCREENSHOT;

  // The tray's quit: the agent is stopped and waited for before the program ends with 0, so
  // once the program has ended the agent's process is gone, and the hub sees the node leave.
  quit_from_tray();
  EXPECT_EQ(program->wait_exit(kDesktopLimit), 0);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*agent_))) << "the agent outlived the program";
  EXPECT_TRUE(hub_line("node connection 1 closed").has_value()) << hub_->out();
}

// A program that ends without the tray's quit leaves its agent running; the next start takes
// that agent over: the page's start finds it running, no second agent joins it on the same
// node, and the tray's quit of the new program stops it.
TEST_F(EndToEnd, ARestartAfterTheProgramWasKilledTakesOverItsAgent) {
  store_plain_login();
  for (int signal_number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal_number == SIGKILL ? "SIGKILL" : "SIGTERM");
    const std::size_t hellos_before = count_of(hub_->out(), "← node.hello from ");
    auto first = start_program();
    ASSERT_TRUE(eventually([&] { return count_of(hub_->out(), "← node.hello from ") > hellos_before; },
                           kAgentLimit))
        << "no hello at the hub:\n"
        << hub_->out();
    agent_ = agent_of(*first);
    ASSERT_TRUE(agent_.has_value()) << "no child of ostrel-desktop runs " << OSTREL_AGENT_BIN;

    first->kill(signal_number);
    ASSERT_TRUE(eventually([&] { return session_.windows_titled(kTitle).empty(); }, kDesktopLimit))
        << "the killed program's window stayed";
    EXPECT_TRUE(agent_runs(*agent_)) << "the agent ended with its program";

    auto next = start_program();
    // The page looks at the agent every few seconds and would start one when it sees none: by
    // the time the tray is on the bus, the first look has been made or is to come, and the
    // quit below runs after it, on the same thread.
    quit_from_tray();
    EXPECT_EQ(next->wait_exit(kDesktopLimit), 0);
    EXPECT_TRUE(eventually([&] { return !agent_runs(*agent_); }, kDesktopLimit))
        << "the tray's quit left the first program's agent running";
    EXPECT_EQ(count_of(hub_->out(), "← node.hello from "), hellos_before + 1) << "a second agent said hello";
    EXPECT_FALSE(std::filesystem::exists(session_.runtime_folder() / "com.ostrel.desktop" / "agent.pid"));
  }
}

}  // namespace
}  // namespace ostrel::testing
