/*
 * Computes a console input mode by masking bits: 0x0047 becomes 0x0087.
 */
#include "base/console.hpp"

namespace ostrel {

std::uint32_t input_mode_without_quick_edit(std::uint32_t mode) {
  return (mode & ~kConsoleQuickEdit) | kConsoleExtendedFlags;
}

}  // namespace ostrel
