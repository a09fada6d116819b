#include "base/console.hpp"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "base/win32.hpp"

namespace ostrel {
namespace {

static_assert(kConsoleQuickEdit == ENABLE_QUICK_EDIT_MODE && kConsoleExtendedFlags == ENABLE_EXTENDED_FLAGS);

// What the console was like before prepare_standard_streams; zero code page and no input handle
// when there was nothing to change.
struct ConsoleBefore {
  UINT output_code_page = 0;
  HANDLE input = nullptr;
  DWORD input_mode = 0;
};

ConsoleBefore before;

// Ctrl+C, Ctrl+Break and closing the console end the program through ExitProcess, which runs no
// atexit handler: the console is put back first, then the system's own handler ends it.
BOOL WINAPI restore_before_ending(DWORD) {
  restore_standard_streams();
  return FALSE;
}

}  // namespace

void prepare_standard_streams() {
  // Without a console there is no code page (0) and no console input mode.
  if (UINT code_page = GetConsoleOutputCP(); code_page != 0 && code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    before.output_code_page = code_page;
  }
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)) {
    DWORD wanted = input_mode_without_quick_edit(mode);
    if (wanted != mode && SetConsoleMode(input, wanted)) {
      before.input = input;
      before.input_mode = mode;
    }
  }
  static const bool registered =
      std::atexit(restore_standard_streams) == 0 && SetConsoleCtrlHandler(restore_before_ending, TRUE);
  (void)registered;
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void restore_standard_streams() {
  if (before.output_code_page != 0) SetConsoleOutputCP(before.output_code_page);
  if (before.input != nullptr) SetConsoleMode(before.input, before.input_mode);
  before = {};
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(win32::narrow_lossy(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace ostrel
