#pragma once
// Running a host tool for its output, bounded in time: a hanging tool must not stall the
// sampling round that waits for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// Starts the program (an absolute path, no PATH lookup) with the arguments, standard input
// and standard error on the null device, and collects its standard output until it exits.
// The output comes back as UTF-8 with invalid sequences replaced; the exit status is not
// looked at. Nothing when the program can't be started or has not finished within the
// timeout, in which case it is killed.
std::optional<std::string> run_with_timeout(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            std::chrono::milliseconds timeout);

// What a tool that ran to its end gave: its exit status (-1 when it was ended by a signal or
// its status could not be read) and its standard output, repaired as above.
struct ToolRun {
  int exit_status = -1;
  std::string output;

  bool operator==(const ToolRun&) const = default;
};

// run_with_timeout for callers that judge the exit status too.
std::optional<ToolRun> run_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                std::chrono::milliseconds timeout);

// This process's id, as the system numbers processes.
std::uint64_t current_process_id();

}  // namespace ostrel
