#pragma once
// Variables the program sets in its own environment for its own libraries (the web view's
// renderer), which the programs it starts must not inherit: the agent and ComfyUI get the
// environment the program was given.

#include <string>
#include <vector>

namespace ostrel::desktop {

// Sets the variable unless it is set already, and remembers it when this call set it: a value
// the owner chose is theirs, and passes on to the children. Before any thread starts, as every
// change of the environment.
void set_for_this_program(const char* name, const char* value);

// The variables set_for_this_program set: what a child's environment leaves out.
const std::vector<std::string>& variables_for_this_program();

}  // namespace ostrel::desktop
