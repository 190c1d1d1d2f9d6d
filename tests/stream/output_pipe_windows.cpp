#include <fcntl.h>
#include <io.h>

#include "output_pipe.h"

namespace sonwick::test::detail {

// Smaller than a silence burst (50 blocks), so that a writer in the middle of a burst cannot
// finish it until the reader has taken part of it.
constexpr unsigned kPipeBytes = 16384;

bool makePipe(OutputPipe::Ends& ends)
{
    int fds[2];
    if (_pipe(fds, kPipeBytes, _O_BINARY | _O_NOINHERIT) != 0)
        return false;
    ends.read = fds[0];
    ends.write = fds[1];
    // Made now: the runtime library locks a descriptor while a read on it blocks, so the
    // descriptor being read could not be duplicated later without waiting for that read.
    ends.spareRead = _dup(fds[0]);
    return ends.spareRead >= 0;
}

std::FILE* openWriter(int writeDescriptor) { return _fdopen(writeDescriptor, "wb"); }

long readDescriptor(int descriptor, char* buffer, std::size_t max)
{
    const unsigned wanted = max > 0x10000000u ? 0x10000000u : static_cast<unsigned>(max);
    return _read(descriptor, buffer, wanted);
}

void closeDescriptor(int descriptor)
{
    if (descriptor >= 0)
        _close(descriptor);
}

bool replaceDescriptor(int source, int target) { return _dup2(source, target) == 0; }

} // namespace sonwick::test::detail
