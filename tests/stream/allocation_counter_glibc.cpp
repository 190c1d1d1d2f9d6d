// The C library's allocator, interposed: the executable's definitions come before the C
// library's, for its own internal calls too, and pass on to glibc's real allocator.
#include <cstddef>

#include "allocation_counter.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);

void* malloc(std::size_t size)
{
    sonwick::test::detail::noteAllocation();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    sonwick::test::detail::noteAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* memory, std::size_t size)
{
    sonwick::test::detail::noteAllocation();
    return __libc_realloc(memory, size);
}

void* memalign(std::size_t alignment, std::size_t size)
{
    sonwick::test::detail::noteAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    sonwick::test::detail::noteAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, std::size_t alignment, std::size_t size)
{
    sonwick::test::detail::noteAllocation();
    *memory = __libc_memalign(alignment, size);
    return *memory == nullptr ? 12 /* ENOMEM */ : 0;
}

void free(void* memory) { __libc_free(memory); }
} // extern "C"

bool sonwick::test::countsCLibraryAllocations() { return true; }
