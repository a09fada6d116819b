#include "base/process.hpp"
#include "base/program_lookup.hpp"
#include "machine/hardware.hpp"

namespace ostrel {

std::optional<std::string> SystemCommandRunner::run(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds limit) const {
  auto found = find_tool(program);
  if (!found) return std::nullopt;
  return run_with_timeout(*found, arguments, limit);
}

}  // namespace ostrel
