#pragma once
// Counts the heap allocations that the calling thread makes between begin and end. Every build
// counts the global operator new; on Linux the C library's allocator is counted too (malloc,
// calloc, realloc and the aligned variants), which also covers the C library's own use of it.
#include <cstdint>

namespace sonwick::test {

void beginCountingAllocations();
std::uint64_t endCountingAllocations();

// Whether the C library's allocator is counted in this build, or only operator new.
bool countsCLibraryAllocations();

namespace detail {
void noteAllocation();
} // namespace detail

} // namespace sonwick::test
