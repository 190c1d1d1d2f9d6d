// Where the C library's allocator cannot be interposed from the executable (msvcrt is a system
// library; the sanitizers replace glibc's allocator with their own) only operator new is counted.
#include "allocation_counter.h"

bool sonwick::test::countsCLibraryAllocations() { return false; }
