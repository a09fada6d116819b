#include "base/allocator.hpp"

namespace ostrel {

// The system allocator keeps its caches per processor, not per thread: the machine bounds them.
void limit_allocator_arenas() {}

void release_free_memory() {}

}  // namespace ostrel
