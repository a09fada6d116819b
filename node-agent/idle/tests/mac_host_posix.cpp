// The macOS host's tool reads against stand-ins for ioreg, pmset and osascript: shell scripts in
// the test's folder that write down the arguments they were given and answer as the test says.
#include "idle/mac_host.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "idle/signals.hpp"
#include "tests/fixtures/run_to_end.hpp"
#include "tests/fixtures/shell_tool.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

constexpr const char* kIoregIdle4200ms =
    "+-o Root  <class IORegistryEntry, id 0x100000100, retain 30>\n"
    "  +-o IOHIDSystem  <class IOHIDSystem, id 0x100000358, registered, matched, active, busy 0>\n"
    "      {\n"
    "        \"IOClass\" = \"IOHIDSystem\"\n"
    "        \"HIDIdleTime\" = 4200000000\n"
    "      }\n";
constexpr const char* kPmsetOnBattery =
    "Now drawing from 'Battery Power'\n"
    " -InternalBattery-0 (id=4325475)\t85%; discharging; 4:20 remaining present: true\n";
constexpr const char* kPmsetOnMains =
    "Now drawing from 'AC Power'\n"
    " -InternalBattery-0 (id=4325475)\t100%; charged; 0:00 remaining present: true\n";

std::optional<CpuTimes> no_cpu_counters() { return std::nullopt; }

class MacHostTools : public ::testing::Test {
 protected:
  // The stand-in prints `output` exactly as given, then runs `then` (an exit status, a hang).
  std::filesystem::path tool(const std::string& name, const std::string& output, const std::string& then = "") {
    EXPECT_TRUE(write_file(dir_ / (name + ".out"), output));
    return testing::write_shell_tool(dir_ / name, "printf '%s\\n' \"$@\" > '" + (dir_ / (name + ".args")).string() +
                                                      "'\ncat '" + (dir_ / (name + ".out")).string() + "'\n" + then);
  }

  // The three stand-ins, with limits that a loaded machine starting a shell stays well inside.
  MacTools stand_ins(const std::string& ioreg, const std::string& pmset, const std::string& osascript,
                     const std::string& then = "") {
    return MacTools{.ioreg = tool("ioreg", ioreg, then),
                    .pmset = tool("pmset", pmset, then),
                    .osascript = tool("osascript", osascript, then),
                    .tool_timeout = std::chrono::seconds(20),
                    .probe_timeout = std::chrono::seconds(20)};
  }

  // What the stand-in was given, one argument a line.
  std::string arguments_of(const std::string& name) const {
    return read_file_text(dir_ / (name + ".args")).value_or("(never started)");
  }

  testing::TempDir dir_;
};

TEST_F(MacHostTools, ReadsEachToolsAnswer) {
  struct Case {
    const char* name;
    std::string ioreg, pmset, osascript;
    std::string then;  // how each stand-in ends after its output
    std::optional<std::uint64_t> idle_secs;
    std::optional<bool> on_battery, fullscreen;
  };
  const Case cases[] = {
      {"on battery under a full-screen app", kIoregIdle4200ms, kPmsetOnBattery, "true\n", "", 4, true, true},
      {"on mains, nothing full screen", "\"HIDIdleTime\" = 61900000000;\n", kPmsetOnMains, "false\n", "", 61, false,
       false},
      // What they print counts, not how they end.
      {"each tool ends with a failure", kIoregIdle4200ms, kPmsetOnBattery, "true", "exit 3", 4, true, true},
      // An idle time needs a number; the power source and the probe always read as something.
      {"nothing usable printed", "\"HIDIdleTime\" = soon\n", "", "", "", std::nullopt, false, false},
      {"output that is no UTF-8", "\"HIDIdleTime\" = 4\xff\n", "Battery\xff Power", "true\xff", "", std::nullopt, false,
       false},
  };
  for (const auto& c : cases) {
    MacHost host(no_cpu_counters, stand_ins(c.ioreg, c.pmset, c.osascript, c.then));
    EXPECT_EQ(host.input_idle_secs(), c.idle_secs) << c.name;
    EXPECT_EQ(host.on_battery(), c.on_battery) << c.name;
    EXPECT_EQ(host.fullscreen_app(), c.fullscreen) << c.name;
  }
}

TEST_F(MacHostTools, StartsEachToolWithItsArguments) {
  MacHost host(no_cpu_counters, stand_ins(kIoregIdle4200ms, kPmsetOnMains, "false\n"));
  (void)host.input_idle_secs();
  (void)host.on_battery();
  (void)host.fullscreen_app();
  EXPECT_EQ(arguments_of("ioreg"), "-c\nIOHIDSystem\n");
  EXPECT_EQ(arguments_of("pmset"), "-g\nps\n");
  EXPECT_EQ(arguments_of("osascript"),
            "-e\ntell application \"System Events\" to get value of attribute \"AXFullScreen\" of window 1 of "
            "(first process whose frontmost is true)\n");
}

TEST_F(MacHostTools, AToolThatCannotStartOrHangsFailsItsReading) {
  // The production limits. exec: the stand-in itself is what hangs, so the kill at the probe's
  // limit ends the only holder of its output.
  MacTools tools;
  tools.ioreg = dir_ / "no ioreg";
  tools.pmset = dir_ / "no pmset";
  tools.osascript = tool("osascript", "true\n", "exec sleep 60");
  MacHost host(no_cpu_counters, tools);
  EXPECT_EQ(host.input_idle_secs(), std::nullopt);
  EXPECT_EQ(host.on_battery(), std::nullopt);
  EXPECT_EQ(host.fullscreen_app(), std::nullopt) << "a probe past its limit";
}

// What the agent's own host starts, but for the kernel's counters: the system's tools by their
// absolute paths, the probe bounded tighter than the other two, and the signals' guard above both.
TEST_F(MacHostTools, TheAgentsHostStartsTheSystemsOwnTools) {
  const MacTools tools;
  EXPECT_EQ(tools.ioreg, "/usr/sbin/ioreg");
  EXPECT_EQ(tools.pmset, "/usr/bin/pmset");
  EXPECT_EQ(tools.osascript, "/usr/bin/osascript");
  EXPECT_EQ(tools.probe_timeout, std::chrono::milliseconds(300));
  EXPECT_EQ(tools.tool_timeout, std::chrono::milliseconds(1000));
  EXPECT_GT(MacHost(no_cpu_counters, tools).read_limit(), tools.tool_timeout);
}

// One sampling round of the signals over this host: every reading lands in the snapshot, the
// CPU share from the counters the host was given.
TEST_F(MacHostTools, FeedsTheSignalsSnapshot) {
  auto counters = std::make_shared<CpuTimes>();
  auto cpu = [counters] {
    counters->busy += 30;
    counters->total += 100;
    return std::optional<CpuTimes>(*counters);
  };
  BlockingPool pool(2);
  SystemSignals signals(true, std::make_shared<MacHost>(cpu, stand_ins(kIoregIdle4200ms, kPmsetOnBattery, "YES\n")),
                        pool);
  testing::run_to_end(signals.sample());
  EXPECT_EQ(signals.seconds_since_user_input(), 4u);
  EXPECT_FLOAT_EQ(signals.cpu_pct(), 30.0f);
  EXPECT_TRUE(signals.on_battery());
  EXPECT_TRUE(signals.is_fullscreen_app());
}

}  // namespace
}  // namespace ostrel
