#pragma once
#include "platform/types.h"

namespace sonwick {

// Writes the usage line to standard error and ends the process with status 1.
[[noreturn]] void usage();

// Writes "sonwick: <label> (hr=0x<code>)" to standard error and ends the process with status 2.
// Nothing is released first: the end of the process does that.
[[noreturn]] void fail(const char* label, HRESULT result);

// Calls fail with label when result is a failure code.
inline void requireSuccess(HRESULT result, const char* label)
{
    if (FAILED(result))
        fail(label, result);
}

} // namespace sonwick
