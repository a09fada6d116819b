// The portable readers behind the host signals: the macOS tools' output, /proc/stat, the CPU
// delta and the Linux power-supply tree.
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "idle/cpu_usage.hpp"
#include "idle/power_supply.hpp"
#include "idle/tool_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

TEST(ParseHidIdleTime, TakesTheFirstLineThatParses) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"plain", "    |   \"HIDIdleTime\" = 4200000000\n", 4.2},
      {"semicolons and blanks", "\"HIDIdleTime\" =   4200000000 ;;  \r\n", 4.2},
      {"no line feed at the end", "x\n\"HIDIdleTime\" = 1000000000", 1.0},
      {"no equals, later line wins", "\"HIDIdleTime\" 5\n\"HIDIdleTime\" = 2000000000\n", 2.0},
      {"unparsable, later line wins", "\"HIDIdleTime\" = abc\n\"HIDIdleTime\" = 3e9\n", 3.0},
      {"equals before the key does not count", "a = 1 HIDIdleTime\n", std::nullopt},
      {"empty value", "\"HIDIdleTime\" = ;\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"first of two", "HIDIdleTime=5e8\nHIDIdleTime=9e9\n", 0.5},
  };
  for (const auto& c : cases) {
    auto got = parse_hid_idle_time(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.name;
    }
  }
}

TEST(WholeSeconds, TruncatesAndSaturates) {
  struct Case {
    double seconds;
    std::uint64_t want;
  };
  const Case cases[] = {
      {4.2, 4},
      {0.999, 0},
      {-3.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {18446744073709551616.0, UINT64_MAX},
      {std::numeric_limits<double>::infinity(), UINT64_MAX},
      {9007199254740992.0, 9007199254740992u},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_seconds(c.seconds), c.want) << c.seconds;
}

TEST(ParseTruthy, AcceptsOneYesTrueInAnyCase) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {{"true\n", true}, {"  YES ", true}, {"1", true},      {"True", true},
                        {"on", false},    {"false", false}, {"", false},      {"\xff", false},
                        {"1 1", false},   {"yes\xef\xbf\xbd", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_truthy(c.text), c.want) << '"' << c.text << '"';
}

TEST(ReportsBatteryPower, NeedsTheExactWords) {
  EXPECT_TRUE(reports_battery_power("Now drawing from 'Battery Power'\n -InternalBattery-0"));
  EXPECT_FALSE(reports_battery_power("Now drawing from 'AC Power'"));
  EXPECT_FALSE(reports_battery_power("battery power"));
  EXPECT_FALSE(reports_battery_power(""));
}

TEST(ParseProcStat, ReadsTheAggregateLine) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<CpuTimes> want;
  };
  const Case cases[] = {
      {"full line, guest columns ignored",
       "cpu  100 10 50 800 20 5 5 10 7 3\ncpu0 1 1 1 1 1 1 1 1 0 0\n",
       CpuTimes{.busy = 180, .total = 1000}},
      {"per-core lines first", "cpu0 9 9 9 9\ncpu 1 2 3 4\n", CpuTimes{.busy = 6, .total = 10}},
      {"four columns only", "cpu 1 2 3 4\n", CpuTimes{.busy = 6, .total = 10}},
      {"three columns", "cpu 1 2 3\n", std::nullopt},
      {"no aggregate line", "cpu0 1 2 3 4\nintr 5\n", std::nullopt},
      {"not a number", "cpu 1 2 x 4\n", std::nullopt},
      {"negative", "cpu 1 -2 3 4\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"no line feed", "cpu 0 0 0 10", CpuTimes{.busy = 0, .total = 10}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_stat(c.text), c.want) << c.name;
}

TEST(CpuUsage, SharesOfBusyTimeBetweenReadings) {
  struct Step {
    std::optional<CpuTimes> reading;
    float want;
  };
  const Step steps[] = {
      {CpuTimes{.busy = 10, .total = 100}, 10.0f},   // since boot
      {CpuTimes{.busy = 60, .total = 200}, 50.0f},
      {std::nullopt, 50.0f},                        // failed read keeps the last value
      {CpuTimes{.busy = 60, .total = 200}, 50.0f},  // no time passed
      {CpuTimes{.busy = 160, .total = 300}, 100.0f},
      {CpuTimes{.busy = 5, .total = 50}, 100.0f},   // counters went back: new base
      {CpuTimes{.busy = 5, .total = 150}, 0.0f},
  };
  CpuUsage usage;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_FLOAT_EQ(usage.update(steps[i].reading), steps[i].want) << "step " << i;
  }
}

TEST(PowerSupply, MissingFolderIsAFailedRead) {
  testing::TempDir root;
  EXPECT_FALSE(read_on_battery(root / "absent"));
}

// Each case builds a fake /sys/class/power_supply: one folder per supply with its files.
TEST(PowerSupply, BatteryDischargingWithoutMainsOnline) {
  using Files = std::vector<std::pair<const char*, const char*>>;
  struct Supply {
    const char* name;
    Files files;
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    bool want;
  };
  const Files discharging = {{"type", "Battery"}, {"status", "Discharging"}};
  const Case cases[] = {
      {"desktop without supplies", {}, false},
      {"laptop unplugged", {{"BAT0", discharging}, {"AC", {{"type", "Mains"}, {"online", "0"}}}}, true},
      {"battery without any mains entry", {{"BAT0", discharging}}, true},
      {"laptop plugged in", {{"BAT0", discharging}, {"AC", {{"type", "Mains"}, {"online", "1"}}}}, false},
      {"charging", {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}}, false},
      {"full", {{"BAT0", {{"type", "Battery"}, {"status", "Full"}}}}, false},
      {"second battery discharging",
       {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}}}, {"BAT1", discharging}}, true},
      {"mouse battery on a desktop",
       {{"hid-mouse-battery", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}}}}, false},
      {"system scope counts",
       {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "System"}}}}, true},
      {"usb supply is not mains", {{"BAT0", discharging}, {"usb", {{"type", "USB"}, {"online", "1"}}}}, true},
      {"entry without type", {{"weird", {{"status", "Discharging"}}}}, false},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    for (const auto& s : c.supplies) {
      std::filesystem::create_directories(root / s.name);
      for (const auto& [file, content] : s.files) std::ofstream(root / s.name / file) << content << '\n';
    }
    EXPECT_EQ(read_on_battery(root.path()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
