/*
 * Gives the unwinder the loaded object and the unwind tables that hold a code address. The wrapped
 * entry point calls glibc's own _dl_find_object when the running glibc exports that versioned
 * symbol. Otherwise it walks every loaded object's program headers with dl_iterate_phdr, using
 * findIn as the callback and a Search to carry the address in and the answer out, and then fills
 * the link map from dladdr1.
 */
#include "platform/linux/libraries/unwinder_objects.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <link.h>

namespace sonwick::platform::libraries {
namespace {

using FindObject = int (*)(void*, dl_find_object*);

// Looked up as the program starts, not at the first unwinding, which may come at a time when
// the dynamic loader's lock is held.
const FindObject glibcFindObject = reinterpret_cast<FindObject>(::dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));

struct Search {
    std::uintptr_t address = 0;
    dl_find_object* result = nullptr;
};

// Returning 1 stops dl_iterate_phdr at the first object one of whose loaded segments holds the
// address, and 0 moves on to the next object. The test subtracts instead of adding, so start +
// p_memsz cannot overflow: a segment at 0x1000 of size 0x200 holds 0x11ff but not 0x1200.
int findIn(dl_phdr_info* object, std::size_t, void* data)
{
    auto& search = *static_cast<Search*>(data);
    std::uintptr_t lowest = std::numeric_limits<std::uintptr_t>::max();
    std::uintptr_t highest = 0;
    bool maps = false;
    void* ehFrame = nullptr;
    for (ElfW(Half) index = 0; index < object->dlpi_phnum; ++index) {
        const ElfW(Phdr)& segment = object->dlpi_phdr[index];
        // dlpi_addr is the object's load bias, so adding it turns the segment's link-time address
        // into its address in memory.
        const std::uintptr_t start = object->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD) {
            lowest = std::min(lowest, start);
            highest = std::max(highest, start + segment.p_memsz);
            maps = maps || (search.address >= start && search.address - start < segment.p_memsz);
        } else if (segment.p_type == PT_GNU_EH_FRAME) {
            ehFrame = reinterpret_cast<void*>(start);
        }
    }
    if (!maps)
        return 0;
    dl_find_object& result = *search.result;
    result.dlfo_flags = 0;
    result.dlfo_map_start = reinterpret_cast<void*>(lowest);
    result.dlfo_map_end = reinterpret_cast<void*>(highest);
    result.dlfo_eh_frame = ehFrame;
    return 1;
}

} // namespace

int findObjectFromProgramHeaders(void* address, dl_find_object* result)
{
    Search search;
    search.address = reinterpret_cast<std::uintptr_t>(address);
    search.result = result;
    // Zero means no callback returned 1, so no loaded object maps the address.
    if (::dl_iterate_phdr(findIn, &search) == 0)
        return -1;
    Dl_info symbol{};
    link_map* map = nullptr;
    result->dlfo_link_map = ::dladdr1(address, &symbol, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 ? map : nullptr;
    return 0;
}

} // namespace sonwick::platform::libraries

extern "C" int __wrap__dl_find_object(void* address, dl_find_object* result)
{
    using namespace sonwick::platform::libraries;
    return glibcFindObject != nullptr ? glibcFindObject(address, result) : findObjectFromProgramHeaders(address, result);
}
