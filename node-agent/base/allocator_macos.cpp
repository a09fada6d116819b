#include "base/allocator.hpp"

namespace ostrel {

// The system allocator keeps its caches per processor, not per thread, and returns large blocks
// when they are freed: the machine bounds them.
void set_allocator_limits() {}

void release_free_memory() {}

}  // namespace ostrel
