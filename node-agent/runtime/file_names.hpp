#pragma once
// Names that come from outside (input names from the hub, output names from ComfyUI, the LLM
// answer file built from the task id) become file names in the shared work folder. This is
// the one check they all pass through, so nothing is ever written outside that folder.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The name reduced to its last component, splitting on both "/" and "\" on every platform
// (a Windows path and a Unix path from the hub read alike). Nothing when that component is
// empty, "." or "..", starts with a drive prefix (a letter and ":"), or holds a control
// character (NUL and DEL included); then no file of that name may be made.
std::optional<std::string> safe_file_name(std::string_view name);

}  // namespace ostrel
