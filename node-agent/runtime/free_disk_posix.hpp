#pragma once
// The POSIX free-space reading, with the df program to run as a parameter for its tests.

#include <filesystem>
#include <optional>

namespace ostrel {

// Runs the program (df) with "-kP" and the folder, blocking the calling thread for up to
// DF_TIMEOUT; nothing when it can't start, overruns or exits non-zero.
std::optional<double> read_free_disk_gb_by_df(const std::filesystem::path& folder,
                                              const std::filesystem::path& program);

}  // namespace ostrel
