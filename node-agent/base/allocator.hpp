#pragma once
// The memory allocator of a long-running agent. glibc's malloc gives every thread that allocates
// an arena of its own and keeps what is freed there for later: after a burst of shards, memory
// freed on a dozen threads stays with the process. Other systems' allocators need neither call.

namespace ostrel {

// A small, fixed number of arenas for the whole process. Call it first, before any thread starts:
// an arena, once made, stays.
void limit_allocator_arenas();

// Hands the free memory at the top of the heap and the free pages inside it back to the system.
// It walks the whole heap: run it off the I/O threads, once the agent has become idle.
void release_free_memory();

}  // namespace ostrel
