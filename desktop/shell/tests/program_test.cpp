// The real ostrel-desktop on a desktop of the test's own.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "desktop/shell/tests/desktop_session.hpp"

namespace ostrel::testing {
namespace {

constexpr std::string_view kTitle = "ostrel 节点";
const std::filesystem::path kImport = "/usr/bin/import";
const std::filesystem::path kIdentify = "/usr/bin/identify";

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.failure().empty()) GTEST_SKIP() << session_.failure();
  }

  std::unique_ptr<ChildProcess> start(ProcessOptions options) {
    return std::make_unique<ChildProcess>(OSTREL_DESKTOP_BIN, std::vector<std::string>{}, options);
  }
  std::unique_ptr<ChildProcess> start() { return start(session_.program_options()); }

  static bool runs(ChildProcess& program) { return !program.wait_exit(std::chrono::milliseconds(0)).has_value(); }

  DesktopSession session_;
};

// A screenshot of the screen is kept in the build tree, taken once the page has drawn: the
// window's own area (without the frame) shows more than the one or two colours of an empty view.
bool screenshot_with_page(Window window, const ProcessOptions& options, const std::filesystem::path& scratch) {
  auto give_up = std::chrono::steady_clock::now() + kDesktopLimit;
  std::string content = (scratch / "content.png").string();
  while (std::chrono::steady_clock::now() < give_up) {
    if (run_process(kImport, {"-window", std::to_string(window), content}, options).status == 0) {
      auto colours = run_process(kIdentify, {"-format", "%k", content}, options);
      if (colours.status == 0 && std::stoi(colours.out) > 8) {
        return run_process(kImport, {"-window", "root", OSTREL_SCREENSHOT}, options).status == 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_F(Program, OpensOneFocusedWindowTitledAndSizedWithTheMainPage) {
  auto program = start();
  auto window = session_.wait_for_window(kTitle);
  ASSERT_TRUE(window.has_value()) << "no window titled " << kTitle;
  ASSERT_TRUE(session_.wait_until_viewable(*window, true));
  auto state = session_.state(*window);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->width, 520);
  EXPECT_EQ(state->height, 560);
  EXPECT_EQ(state->title, kTitle);
  EXPECT_TRUE(session_.wait_until_active(*window));
  EXPECT_EQ(session_.windows_titled(kTitle).size(), 1u);
  EXPECT_TRUE(screenshot_with_page(*window, session_.program_options(), session_.folder())) << OSTREL_SCREENSHOT;

  // The indicator takes its image from a file of the user's own runtime folder.
  auto icon = read_file(session_.runtime_folder() / "com.ostrel.desktop" / "ostrel-tray.png");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(*icon, read_file(OSTREL_ICON_PNG).value_or(""));
  EXPECT_TRUE(runs(*program));
}

TEST_F(Program, ClosingTheWindowHidesItAndTheProgramRunsOn) {
  auto program = start();
  auto window = session_.wait_for_window(kTitle);
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(session_.wait_until_viewable(*window, true));

  ASSERT_TRUE(session_.request_close(*window));
  EXPECT_TRUE(session_.wait_until_viewable(*window, false));
  EXPECT_TRUE(session_.state(*window).has_value()) << "the window was destroyed, not hidden";
  EXPECT_TRUE(runs(*program));
}

TEST_F(Program, ASecondStartShowsTheFirstOnesWindowAndEnds) {
  auto first = start();
  auto window = session_.wait_for_window(kTitle);
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(session_.wait_until_viewable(*window, true));
  ASSERT_TRUE(session_.request_close(*window));
  ASSERT_TRUE(session_.wait_until_viewable(*window, false));

  auto second = start();
  EXPECT_EQ(second->wait_exit(kDesktopLimit), 0);
  EXPECT_TRUE(session_.wait_until_viewable(*window, true));
  EXPECT_EQ(session_.windows_titled(kTitle), std::vector<Window>{*window});
  EXPECT_TRUE(runs(*first));
}

TEST_F(Program, WithoutASessionBusItRunsAlone) {
  ProcessOptions options = session_.program_options();
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (session_.folder() / "no-bus").string();
  auto program = start(options);
  auto window = session_.wait_for_window(kTitle);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(session_.wait_until_viewable(*window, true));
  EXPECT_TRUE(runs(*program));
}

TEST(ProgramStart, WithoutADisplayItSaysSoAndFails) {
  struct Case {
    std::optional<std::string> display;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, "ostrel 桌面壳启动失败: 无法打开显示器（没有设置 DISPLAY）"},
      {":65000", "ostrel 桌面壳启动失败: 无法打开显示器 \":65000\""},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.env["DISPLAY"] = c.display;
    options.env["WAYLAND_DISPLAY"] = std::nullopt;
    auto result = run_process(OSTREL_DESKTOP_BIN, {}, options);
    EXPECT_NE(result.status, 0) << c.line;
    EXPECT_EQ(result.err, c.line + "\n");
  }
}

}  // namespace
}  // namespace ostrel::testing
