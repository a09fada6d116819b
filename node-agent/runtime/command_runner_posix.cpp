#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "base/env.hpp"
#include "base/process.hpp"
#include "runtime/hardware.hpp"

namespace ostrel {
namespace {

// The first executable of that name in a PATH folder, as a shell would find it.
std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  std::string path = env_text("PATH").value_or("");
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> SystemCommandRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds limit) const {
  auto found = find_on_path(program);
  if (!found) return std::nullopt;
  return run_with_timeout(*found, arguments, limit);
}

}  // namespace ostrel
