// Hands the heap's free pages back to the system, between the stages of a
// long run. The allocator keeps what a stage freed for later use, spread
// over every thread's arena; the next stage's records rarely fit those
// holes, and without this a long document's peak memory is that of its
// stages stacked. A no-op where the C library has no such call.
#pragma once

#include <cstddef>

namespace mireval {

// The size of text (code points) from which a run hands memory back between
// its stages; below it the stages are small and the call is not worth it.
inline constexpr size_t TRIM_FROM_CHARS = 1 << 20;

void trim_free_memory();

}  // namespace mireval
