#include <gtest/gtest.h>

#include "idle/signals.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace ostrel {
namespace {

// POSIX keeps an empty variable, which turns the probe off like any text, and can hold bytes
// that are no UTF-8, which count as unset.
TEST(FullscreenProbeFromEnv, AnEmptyValueTurnsItOffAnInvalidOneDoesNot) {
  struct Case {
    const char* value;
    bool want_on;
  };
  const Case cases[] = {{"", false}, {"\xff", true}};
  for (const auto& c : cases) {
    testing::ScopedEnv env("OSTREL_NO_FULLSCREEN_PROBE", c.value);
    EXPECT_EQ(fullscreen_probe_from_env(), c.want_on) << c.value;
  }
}

}  // namespace
}  // namespace ostrel
