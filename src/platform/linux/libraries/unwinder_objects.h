#pragma once
// What GCC's unwinder asks of the C library to find the unwind tables of the code that a frame
// belongs to. glibc 2.35 answers with _dl_find_object, and an unwinder built against such a
// glibc asks it of every glibc. The portable program carries that unwinder (it links libgcc
// statically) and runs on glibc 2.34 as well: its link sends the unwinder's calls to this
// file's __wrap__dl_find_object, which asks glibc's own where the running glibc has it, and
// otherwise finds the same answer in the loaded objects' program headers, as unwinders did
// before 2.35.
#include <dlfcn.h>

namespace sonwick::platform::libraries {

// _dl_find_object's answer for address, made from dl_iterate_phdr: 0 and the object's mapping,
// link map and PT_GNU_EH_FRAME segment (null when it has none), or -1 when no loaded object
// maps address. The mapping is the span of the object's loaded segments, which glibc rounds out
// to whole pages.
int findObjectFromProgramHeaders(void* address, dl_find_object* result);

} // namespace sonwick::platform::libraries
