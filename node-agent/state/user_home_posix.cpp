#include "base/env.hpp"
#include "base/files.hpp"
#include "state/state_folder.hpp"

namespace ostrel {

std::optional<std::filesystem::path> user_home() {
  auto home = env_text("HOME");
  if (!home) return std::nullopt;
  return path_from_utf8(*home);
}

}  // namespace ostrel
