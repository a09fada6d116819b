/*
 * Checks input_mode_without_quick_edit as plain arithmetic on mode bits, with no console needed:
 * the QuickEdit bit is cleared, the extended flags bit is set and the others pass through.
 */
#include "base/console.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// The input mode bits of a console as <windows.h> names them, beside the two that change.
constexpr std::uint32_t kProcessedInput = 0x0001;
constexpr std::uint32_t kLineInput = 0x0002;
constexpr std::uint32_t kEchoInput = 0x0004;
constexpr std::uint32_t kInsertMode = 0x0020;
constexpr std::uint32_t kVirtualTerminalInput = 0x0200;

// Windows turns QuickEdit off only when the extended flags bit is set and the QuickEdit bit is
// not. Clearing the one without setting the other would not be enough, so even a mode of 0 must
// come back as kConsoleExtendedFlags.
TEST(InputModeWithoutQuickEdit, ClearsQuickEditAndSetsExtendedFlags) {
  constexpr std::uint32_t kConhostDefault =
      kProcessedInput | kLineInput | kEchoInput | kInsertMode | kConsoleQuickEdit | kConsoleExtendedFlags;
  struct Case {
    const char* name;
    std::uint32_t mode;
    std::uint32_t wanted;
  };
  const Case cases[] = {
      {"conhost's default", kConhostDefault,
       kProcessedInput | kLineInput | kEchoInput | kInsertMode | kConsoleExtendedFlags},
      {"QuickEdit without the extended flags", kLineInput | kConsoleQuickEdit, kLineInput | kConsoleExtendedFlags},
      {"already off, extended flags missing", kLineInput, kLineInput | kConsoleExtendedFlags},
      {"already as wanted", kLineInput | kConsoleExtendedFlags, kLineInput | kConsoleExtendedFlags},
      {"other bits kept", kVirtualTerminalInput | kConsoleQuickEdit, kVirtualTerminalInput | kConsoleExtendedFlags},
      {"nothing set", 0, kConsoleExtendedFlags},
  };
  for (const auto& c : cases) EXPECT_EQ(input_mode_without_quick_edit(c.mode), c.wanted) << c.name;
}

}  // namespace
}  // namespace ostrel
