#include "base/allocator.hpp"

namespace ostrel {

// The C runtime's malloc takes from the one process heap, which gives blocks of a large size back
// to the system when they are freed: there are no per-thread arenas or moving threshold to bound.
void set_allocator_limits() {}

void release_free_memory() {}

}  // namespace ostrel
