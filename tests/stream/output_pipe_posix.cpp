#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "output_pipe.h"

namespace sonwick::test::detail {

bool makePipe(OutputPipe::Ends& ends)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    ends.read = fds[0];
    ends.write = fds[1];
    // Smaller than a silence burst (50 blocks), so that a writer in the middle of a burst cannot
    // finish it until the reader has taken part of it. This is also Linux's usual size.
    ::fcntl(fds[1], F_SETPIPE_SZ, 65536);
    ends.spareRead = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
    return ends.spareRead >= 0;
}

std::FILE* openWriter(int writeDescriptor) { return ::fdopen(writeDescriptor, "wb"); }

long readDescriptor(int descriptor, char* buffer, std::size_t max)
{
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, max);
        if (count >= 0 || errno != EINTR)
            return static_cast<long>(count);
    }
}

void closeDescriptor(int descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
}

bool replaceDescriptor(int source, int target) { return ::dup2(source, target) == target; }

} // namespace sonwick::test::detail
