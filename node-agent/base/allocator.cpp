/*
 * Merges repeated notes into one process-wide flag.
 */
#include "base/allocator.hpp"

#include <atomic>

namespace ostrel {
namespace {

std::atomic<bool> memory_freed{false};

}  // namespace

void note_memory_freed() { memory_freed.store(true); }

// Reads and clears in one step, so no concurrent note is lost.
bool take_memory_freed_note() { return memory_freed.exchange(false); }

}  // namespace ostrel
