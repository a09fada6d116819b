#include "base/allocator.hpp"

namespace ostrel {

// The C runtime's malloc takes from the one process heap: there are no per-thread arenas to bound.
void limit_allocator_arenas() {}

void release_free_memory() {}

}  // namespace ostrel
