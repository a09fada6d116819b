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
// character (NUL and DEL included), or is_reserved_name refuses it; then no file of that name
// may be made.
std::optional<std::string> safe_file_name(std::string_view name);

// Whether a single name component, though free of separators, would not make a plain file in
// the folder on this system. POSIX: never. Windows: a device name (CON, PRN, AUX, NUL, COM0 to
// COM9, LPT0 to LPT9, and the superscript-digit forms, with any extension and in any case: they
// open the device wherever the folder is), a name ending in a dot or a blank (Windows drops
// them, so "a.txt." would write "a.txt"), or one with a character that Windows gives a meaning
// of its own in a name: ":" names an alternate stream of another file, "<>\"|?*" are wildcards
// and quoting.
bool is_reserved_name(std::string_view name);

}  // namespace ostrel
