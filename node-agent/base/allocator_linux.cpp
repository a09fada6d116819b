#include "base/allocator.hpp"

#include <malloc.h>

namespace ostrel {
namespace {

// The agent's allocations are small and short-lived; the per-thread caches in front of the
// arenas take most of them without the arena's lock, so two arenas are enough for its threads.
constexpr int kAllocatorArenas = 2;

}  // namespace

void set_allocator_limits() {
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
  // Setting it also stops glibc from moving it (and the heap's trim threshold) after each free.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBufferBytes));
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace ostrel
