// Runs a program under limits on its address space and stack size:
//   limited-run <address-space bytes> <stack bytes> <program> [arguments...]
// The stack limit is also the default stack of every thread the program creates, so a stack
// limit above the address-space limit leaves the program unable to start any thread while
// everything else it does still fits.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <unistd.h>

namespace {

bool readBytes(const char* text, rlim_t& bytes)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    bytes = static_cast<rlim_t>(value);
    return true;
}

bool limit(int resource, rlim_t bytes, const char* name)
{
    const rlimit wanted{bytes, bytes};
    if (::setrlimit(resource, &wanted) == 0)
        return true;
    std::fprintf(stderr, "limited-run: cannot limit %s: %s\n", name, std::strerror(errno));
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    rlim_t addressSpace = 0;
    rlim_t stack = 0;
    if (argc < 4 || !readBytes(argv[1], addressSpace) || !readBytes(argv[2], stack)) {
        std::fputs("usage: limited-run <address-space bytes> <stack bytes> <program> [arguments...]\n", stderr);
        return 64;
    }
    if (!limit(RLIMIT_STACK, stack, "the stack") || !limit(RLIMIT_AS, addressSpace, "the address space"))
        return 71;
    ::execv(argv[3], argv + 3);
    std::fprintf(stderr, "limited-run: cannot run %s: %s\n", argv[3], std::strerror(errno));
    return 127;
}
