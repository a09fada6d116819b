// The Linux host against a real X server: a virtual one (Xvfb) that each test starts on a
// free display number and stops again. Skipped with a message where Xvfb is not installed.
#include "idle/x11_desktop.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "idle/signals.hpp"
#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/virtual_display.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

using testing::kXdotool;
using testing::kXvfb;
using testing::VirtualDisplay;

class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kXvfb)) {
      GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb; scripts/deps installs it)";
    }
    server_ = std::make_unique<VirtualDisplay>();
    ASSERT_FALSE(server_->name().empty()) << "Xvfb did not start";
    display_env_ = std::make_unique<testing::ScopedEnv>("DISPLAY", server_->name().c_str());
  }

  // Another client of the same server, for what a window manager would do.
  Display* client() {
    if (client_ == nullptr) client_ = XOpenDisplay(server_->name().c_str());
    return client_;
  }

  void TearDown() override {
    if (client_ != nullptr) XCloseDisplay(client_);
  }

  std::unique_ptr<VirtualDisplay> server_;
  std::unique_ptr<testing::ScopedEnv> display_env_;
  Display* client_ = nullptr;
};

TEST_F(X11DesktopTest, InputBringsTheIdleTimeBackToZero) {
  if (!std::filesystem::exists(kXdotool)) {
    GTEST_SKIP() << "xdotool is not installed (Debian package xdotool; scripts/deps installs it)";
  }
  X11Desktop desktop;
  // Wait until the server has seen more than a second without input.
  std::optional<std::uint64_t> idle;
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    idle = desktop.input_idle_ms();
    ASSERT_TRUE(idle) << "no idle reading from " << server_->name();
    if (*idle >= 1100) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(*idle, 1100u);

  ASSERT_TRUE(run_with_timeout(kXdotool, {"mousemove", "7", "9"}, 10s)) << "xdotool failed";
  idle = desktop.input_idle_ms();
  ASSERT_TRUE(idle);
  EXPECT_LT(*idle, 1000u);

  // The same through the agent's signals: whole seconds, a probe that succeeds quietly.
  BlockingPool pool(2);
  auto signals = SystemSignals::with_probe(true, pool);
  ASSERT_TRUE(run_with_timeout(kXdotool, {"mousemove", "70", "90"}, 10s));
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 3; ++round) testing::run_to_end(signals->sample());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_LT(signals->seconds_since_user_input(), 5u);
  EXPECT_FALSE(signals->is_fullscreen_app());
}

TEST_F(X11DesktopTest, FullScreenFollowsTheActiveWindowsState) {
  X11Desktop desktop;
  EXPECT_EQ(desktop.fullscreen_app(), false) << "no window manager";

  Display* wm = client();
  ASSERT_NE(wm, nullptr);
  Window root = DefaultRootWindow(wm);
  Window window = XCreateSimpleWindow(wm, root, 0, 0, 100, 100, 0, 0, 0);
  Atom active = XInternAtom(wm, "_NET_ACTIVE_WINDOW", False);
  Atom state = XInternAtom(wm, "_NET_WM_STATE", False);
  Atom fullscreen = XInternAtom(wm, "_NET_WM_STATE_FULLSCREEN", False);
  Atom above = XInternAtom(wm, "_NET_WM_STATE_ABOVE", False);
  auto set_active = [&](Window w) {
    long value = static_cast<long>(w);
    XChangeProperty(wm, root, active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    XSync(wm, False);
  };
  auto set_state = [&](std::vector<long> atoms) {
    XChangeProperty(wm, window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    XSync(wm, False);
  };

  struct Step {
    const char* name;
    std::function<void()> change;
    bool want;
  };
  const Step steps[] = {
      {"no active window yet", [] {}, false},
      {"active window without state", [&] { set_active(window); }, false},
      {"full screen among other states",
       [&] { set_state({static_cast<long>(above), static_cast<long>(fullscreen)}); }, true},
      {"full screen dropped", [&] { set_state({static_cast<long>(above)}); }, false},
      {"full screen again", [&] { set_state({static_cast<long>(fullscreen)}); }, true},
      {"no active window", [&] { set_active(None); }, false},
      {"active window destroyed",
       [&] {
         set_active(window);
         XDestroyWindow(wm, window);
         XSync(wm, False);
       },
       false},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(desktop.fullscreen_app(), step.want) << step.name;
  }
}

// Each reading on its own notices the lost connection and reconnects: with the full-screen
// probe off, the idle read is the only one that runs.
TEST_F(X11DesktopTest, LostServerIsAFailedReadUntilOneIsBack) {
  struct Case {
    const char* name;
    std::function<bool(X11Desktop&)> answers;
  };
  const Case cases[] = {
      {"idle time", [](X11Desktop& d) { return d.input_idle_ms().has_value(); }},
      {"full screen", [](X11Desktop& d) { return d.fullscreen_app().has_value(); }},
  };
  for (const auto& c : cases) {
    VirtualDisplay first;
    ASSERT_FALSE(first.name().empty()) << c.name;
    std::optional<testing::ScopedEnv> env(std::in_place, "DISPLAY", first.name().c_str());
    X11Desktop desktop;
    ASSERT_TRUE(c.answers(desktop)) << c.name;
    first.stop();
    EXPECT_FALSE(c.answers(desktop)) << c.name << ": after the server went away";
    EXPECT_FALSE(c.answers(desktop)) << c.name << ": still gone";

    VirtualDisplay second;
    ASSERT_FALSE(second.name().empty()) << c.name;
    env.emplace("DISPLAY", second.name().c_str());
    EXPECT_TRUE(c.answers(desktop)) << c.name << ": reconnected to " << second.name();
  }
}

// Without any X server the agent's fallbacks apply: idle time grows by 5 per sample and the
// full-screen probe turns itself off on its third failure.
TEST(LinuxHostWithoutDisplay, FallsBack) {
  struct Case {
    const char* name;
    const char* display;  // nullptr: unset
  };
  const Case cases[] = {{"DISPLAY unset", nullptr}, {"no server on the display", ":987"}};
  for (const auto& c : cases) {
    testing::ScopedEnv env("DISPLAY", c.display);
    X11Desktop desktop;
    EXPECT_FALSE(desktop.input_idle_ms()) << c.name;
    EXPECT_FALSE(desktop.fullscreen_app()) << c.name;

    BlockingPool pool(2);
    auto signals = SystemSignals::with_probe(true, pool);
    ::testing::internal::CaptureStderr();
    std::vector<std::uint64_t> idle;
    for (int round = 0; round < 4; ++round) {
      testing::run_to_end(signals->sample());
      idle.push_back(signals->seconds_since_user_input());
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(idle, (std::vector<std::uint64_t>{5, 10, 15, 20})) << c.name;
    EXPECT_NE(log.find("全屏探测连续 3 次失败"), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << c.name << ": one line only: " << log;
    EXPECT_FALSE(signals->is_fullscreen_app()) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
