/*
 * Ignores SIGPIPE process-wide, so writing to a closed peer fails with EPIPE instead.
 */
#include "base/console.hpp"

#include <csignal>

namespace ostrel {

void prepare_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

void restore_standard_streams() {}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace ostrel
