#include <windows.h>

#include <gtest/gtest.h>

#include "base/console.hpp"

namespace ostrel {
namespace {

// The test process has no console under CTest: it makes one and reads it as the agent would
// from a command prompt, with QuickEdit on and a Chinese code page.
TEST(StandardStreams, QuickEditOffAndTheConsoleAsItWasAfter) {
  bool made = GetConsoleWindow() == nullptr && AllocConsole();
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  DWORD probe = 0;
  if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &probe)) {
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (made) FreeConsole();
    // Wine's console without a display has no input mode.
    GTEST_SKIP() << "no console with an input mode here";
  }
  HANDLE old_input = GetStdHandle(STD_INPUT_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, input));
  const DWORD mode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_INSERT_MODE |
                     ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS;
  ASSERT_TRUE(SetConsoleMode(input, mode));
  ASSERT_TRUE(SetConsoleOutputCP(936));

  prepare_standard_streams();
  DWORD during = 0;
  EXPECT_TRUE(GetConsoleMode(input, &during));
  EXPECT_EQ(during, mode & ~ENABLE_QUICK_EDIT_MODE);
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));

  restore_standard_streams();
  DWORD after = 0;
  EXPECT_TRUE(GetConsoleMode(input, &after));
  EXPECT_EQ(after, mode);
  EXPECT_EQ(GetConsoleOutputCP(), 936u);

  SetStdHandle(STD_INPUT_HANDLE, old_input);
  CloseHandle(input);
  if (made) FreeConsole();
}

}  // namespace
}  // namespace ostrel
