#include "app/diagnostics.h"

#include <cstdio>
#include <cstdlib>

#include "app/exit_status.h"

namespace sonwick {

void usage()
{
    std::fputs("usage: brivane-sonwick (--exclude-pid <pid> | --include-pid <pid> | --window <hwnd>)\n",
               stderr);
    std::exit(kExitUsage);
}

void fail(const char* label, HRESULT result)
{
    // The code prints as Windows prints a 32-bit long in %08lx: E_FAIL is 0x80004005.
    std::fprintf(stderr, "sonwick: %s (hr=0x%08lx)\n", label,
                 static_cast<unsigned long>(static_cast<ULONG>(result)));
    std::exit(kExitSetUpFailed);
}

} // namespace sonwick
