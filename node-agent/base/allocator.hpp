#pragma once
// The memory allocator of a long-running agent. glibc's malloc gives every thread that allocates
// an arena of its own and keeps what is freed there for later: after a burst of shards, memory
// freed on a dozen threads stays with the process. It also raises the size from which it maps a
// buffer on its own each time such a buffer is freed, so after one large hub frame every later
// one comes from the heap and stays there. Other systems' allocators need neither call.

#include <cstddef>

namespace ostrel {

// From this size a buffer is mapped on its own and goes back to the system when freed.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{1} << 20;

// A small, fixed number of arenas for the whole process, and the fixed size above for a buffer of
// its own. Call it first, before any thread starts: an arena, once made, stays.
void set_allocator_limits();

// Hands the free memory at the top of the heap and the free pages inside it back to the system.
// It walks the whole heap: run it off the I/O threads, once the agent has become idle.
void release_free_memory();

// Work that held much memory says so once it has let go of it (a shard that ended, a large hub
// frame that was handled), so that the agent hands the memory back at its next idle moment. Any
// thread.
void note_memory_freed();

// Whether anything was noted since the last call; the note is cleared.
bool take_memory_freed_note();

}  // namespace ostrel
