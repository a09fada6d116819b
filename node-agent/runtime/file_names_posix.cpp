#include "runtime/file_names.hpp"

namespace ostrel {

// Any name without "/" and NUL is a plain file here.
bool is_reserved_name(std::string_view) { return false; }

}  // namespace ostrel
