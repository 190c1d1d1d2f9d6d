/*
 * Replaces the global operator new and delete families with malloc-based versions that bump a
 * per-thread counter, so a test can measure how many allocations a piece of code makes. A test
 * calls beginCountingAllocations, runs the code on the same thread and reads the count from
 * endCountingAllocations; allocations on other threads are not counted. Aligned allocations store
 * the malloc pointer just before the block so the aligned deletes can find it.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace sonwick::test {
namespace {

thread_local bool t_counting = false;
thread_local std::uint64_t t_allocations = 0;

} // namespace

void beginCountingAllocations()
{
    t_allocations = 0;
    t_counting = true;
}

std::uint64_t endCountingAllocations()
{
    t_counting = false;
    return t_allocations;
}

void detail::noteAllocation()
{
    if (t_counting)
        ++t_allocations;
}

} // namespace sonwick::test

namespace {

void* allocateOrThrow(std::size_t size)
{
    sonwick::test::detail::noteAllocation();
    // A zero-byte request still takes one byte so that each new returns a distinct non-null
    // pointer.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    sonwick::test::detail::noteAllocation();
    // Over-allocates and keeps the original pointer just before the aligned block.
    const auto align = static_cast<std::size_t>(alignment);
    void* raw = std::malloc(size + align + sizeof(void*));
    if (raw == nullptr)
        throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    // Example: align 64 with malloc returning 0x1000 and 8-byte pointers gives base 0x1008,
    // rounded up to 0x1040, and the slot at 0x1038 holds 0x1000; the extra align plus
    // sizeof(void*) bytes make room for both.
    const std::uintptr_t aligned = (base + align - 1) & ~(std::uintptr_t{align} - 1);
    static_cast<void**>(reinterpret_cast<void*>(aligned))[-1] = raw;
    return reinterpret_cast<void*>(aligned);
}

void freeAligned(void* memory)
{
    if (memory != nullptr)
        std::free(static_cast<void**>(memory)[-1]);
}

} // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    sonwick::test::detail::noteAllocation();
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    sonwick::test::detail::noteAllocation();
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { freeAligned(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { freeAligned(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { freeAligned(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { freeAligned(memory); }
