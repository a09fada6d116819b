#include <windows.h>

#include <gtest/gtest.h>

#include "idle/host.hpp"
#include "idle/signals.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

// Windows keeps no empty variable, so setting one to "" leaves the probe on; a value with a lone
// surrogate is no Unicode text and counts as unset too.
TEST(FullscreenProbeFromEnv, AnEmptyOrInvalidValueLeavesItOn) {
  {
    testing::ScopedEnv env("OSTREL_NO_FULLSCREEN_PROBE", "");
    EXPECT_TRUE(fullscreen_probe_from_env()) << "empty";
  }
  testing::ScopedEnv restore("OSTREL_NO_FULLSCREEN_PROBE", nullptr);
  ASSERT_TRUE(SetEnvironmentVariableW(L"OSTREL_NO_FULLSCREEN_PROBE", L"\xDC00"));
  EXPECT_TRUE(fullscreen_probe_from_env()) << "lone surrogate";
}

// The host's own readings answer here: the session's last input, the power status and the
// foreground window are there for any process, with or without a display.
TEST(WindowsHost, EveryReadingAnswers) {
  auto host = make_host_reader();
  auto first = host->cpu_times();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(first->total, 0u);
  EXPECT_LE(first->busy, first->total);
  EXPECT_TRUE(host->input_idle_secs().has_value());
  EXPECT_TRUE(host->fullscreen_app().has_value());
}

}  // namespace
}  // namespace ostrel
