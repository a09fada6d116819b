#pragma once
// What a program of ours does first: its standard streams made ready for UTF-8 bytes as they
// are, and its command line as UTF-8 text.

#include <string>
#include <vector>

namespace ostrel {

// POSIX: a peer that closes its socket or pipe must not end the process (SIGPIPE ignored).
// Windows: the console shows UTF-8 output, and standard output and error are binary, so a
// line feed stays one byte instead of becoming "\r\n".
void prepare_standard_streams();

// The program's arguments, its own name first. POSIX hands them over as bytes already; on
// Windows they are read through the wide API and converted, since the narrow ones are in the
// system's code page.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace ostrel
