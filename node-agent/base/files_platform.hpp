#pragma once
// What each system's files_<os>.cpp gives the portable whole-file functions of files.cpp.

#include <mutex>

namespace ostrel {

// Held for the length of a whole-file read. Windows replaces no file that is open, so there a
// whole-file read takes its turn with the replaces of this process; POSIX renames over an open
// file, and the lock holds no mutex.
std::unique_lock<std::mutex> whole_file_read_turn();

}  // namespace ostrel
