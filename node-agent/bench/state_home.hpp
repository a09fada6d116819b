#pragma once
// Where the agent keeps its state: the node id, the idempotency records, both histories and
// the work folder.

#include <filesystem>
#include <optional>

namespace ostrel {

// OSTREL_HOME as it is (even empty, where the platform keeps empty variables), else the user's
// home folder joined with ".ostrel", else ".ostrel" under the working directory; a value that
// is not valid UTF-8 counts as unset. Read on every call; creates and checks nothing.
// --state-dir works by setting OSTREL_HOME before anything asks.
std::filesystem::path state_home();

std::filesystem::path bench_history_path();

// The user's home folder. POSIX: HOME. Windows: the user's profile folder (C:\Users\name) as
// the shell knows it, else USERPROFILE; HOME means nothing there.
std::optional<std::filesystem::path> user_home();

}  // namespace ostrel
