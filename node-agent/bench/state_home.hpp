#pragma once
// Where the agent keeps its state: the node id, the idempotency records, both histories and
// the work folder.

#include <filesystem>

namespace ostrel {

// OSTREL_HOME as it is (even empty), else HOME joined with ".ostrel", else ".ostrel" under
// the working directory; a value that is not valid UTF-8 counts as unset. Read from the
// environment on every call; creates and checks nothing. --state-dir works by setting
// OSTREL_HOME before anything asks.
std::filesystem::path state_home();

std::filesystem::path bench_history_path();

}  // namespace ostrel
