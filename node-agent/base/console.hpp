#pragma once
// What a program of ours does first: its standard streams made ready for UTF-8 bytes as they
// are, and its command line as UTF-8 text.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

// POSIX: a peer that closes its socket or pipe must not end the process (SIGPIPE ignored).
// Windows: the console shows UTF-8 output, and standard output and error are binary, so a
// line feed stays one byte instead of becoming "\r\n". The console it runs in, when it has one,
// gets QuickEdit turned off: a click in it would start a selection, which suspends every write to
// the console until it ends, and with it the writer's lock, the log and the heartbeats. What it changes in
// the console is put back at exit, also one by Ctrl+C (the console may be a command prompt's,
// which lives on).
void prepare_standard_streams();

// Puts back the console's output code page and input mode as prepare_standard_streams found
// them; it runs at exit by itself. Nothing to do on POSIX.
void restore_standard_streams();

// The console input mode bits that are changed, as <windows.h> defines them.
inline constexpr std::uint32_t kConsoleQuickEdit = 0x0040;      // ENABLE_QUICK_EDIT_MODE
inline constexpr std::uint32_t kConsoleExtendedFlags = 0x0080;  // ENABLE_EXTENDED_FLAGS

// The console input mode with QuickEdit off, every other bit kept. The console host only takes
// a change of QuickEdit (or of insert mode) when the extended flags bit is set with it.
std::uint32_t input_mode_without_quick_edit(std::uint32_t mode);

// The program's arguments, its own name first. POSIX hands them over as bytes already; on
// Windows they are read through the wide API and converted, since the narrow ones are in the
// system's code page.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace ostrel
