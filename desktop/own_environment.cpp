#include "desktop/own_environment.hpp"

#include "base/env.hpp"

namespace ostrel::desktop {
namespace {

// Written only before the threads start, read after.
std::vector<std::string>& own_variables() {
  static std::vector<std::string> variables;
  return variables;
}

}  // namespace

void set_for_this_program(const char* name, const char* value) {
  if (env_is_set(name)) return;
  set_env(name, value);
  own_variables().emplace_back(name);
}

const std::vector<std::string>& variables_for_this_program() { return own_variables(); }

}  // namespace ostrel::desktop
