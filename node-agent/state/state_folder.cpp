/*
 * Tries the override variable, then the user's home, then a relative path, so a missing home still
 * gives a folder.
 */
#include "state/state_folder.hpp"

#include "base/env.hpp"
#include "base/files.hpp"

namespace ostrel {

StateFolder StateFolder::from_environment() {
  if (auto home = env_text("OSTREL_HOME")) return StateFolder(path_from_utf8(*home));
  if (auto home = user_home()) return StateFolder(*home / ".ostrel");
  return StateFolder(std::filesystem::path(".") / ".ostrel");
}

}  // namespace ostrel
