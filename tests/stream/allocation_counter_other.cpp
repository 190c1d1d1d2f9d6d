// The C runtime's allocator lives in a system library that cannot be interposed from the
// executable here; only operator new is counted.
#include "allocation_counter.h"

bool sonwick::test::countsCLibraryAllocations() { return false; }
