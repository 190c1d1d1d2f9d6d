#include "platform/linux/crt.h"

#include <cerrno>
#include <csignal>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

// msvcrt's unsigned conversion with the width fixed by Unsigned rather than by the host's
// long. A magnitude beyond N bits saturates to the maximum, and a minus sign then negates
// whatever the magnitude came to, modulo 2^N: so "-1" gives the maximum and an overflowing
// negative number gives 1, where glibc would give the maximum. No digits at all give 0 with
// end at the start of the text.
template <typename Unsigned>
Unsigned convertUnsigned(const char* text, char** end, int base)
{
    const char* p = text;
    while (isBlank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const bool hexPrefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2]) < 16;
    if (base == 0)
        base = hexPrefix ? 16 : (p[0] == '0' ? 8 : 10);
    if (base == 16 && hexPrefix)
        p += 2;
    if (base < 2 || base > 36) {
        if (end != nullptr)
            *end = const_cast<char*>(text);
        return 0;
    }

    const auto radix = static_cast<Unsigned>(base);
    constexpr Unsigned maximum = std::numeric_limits<Unsigned>::max();
    Unsigned value = 0;
    bool overflow = false;
    const char* digits = p;
    for (; digitValue(*p) < base; ++p) {
        const auto digit = static_cast<Unsigned>(digitValue(*p));
        if (value > (maximum - digit) / radix)
            overflow = true;
        else
            value = static_cast<Unsigned>(value * radix + digit);
    }
    if (end != nullptr)
        *end = const_cast<char*>(p == digits ? text : p);
    if (p == digits)
        return 0;
    if (overflow) {
        errno = ERANGE;
        value = maximum;
    }
    return negative ? static_cast<Unsigned>(0u - value) : value;
}

} // namespace

ULONG crtStrtoul(const char* text, char** end, int base)
{
    return convertUnsigned<ULONG>(text, end, base);
}

UINT64 crtStrtoui64(const char* text, char** end, int base)
{
    return convertUnsigned<UINT64>(text, end, base);
}

int _setmode(int fd, int)
{
    if (::fcntl(fd, F_GETFD) < 0) {
        errno = EBADF;
        return -1;
    }
    return _O_BINARY;
}

int _fileno(std::FILE* stream) { return ::fileno(stream); }

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

// A caller that stops reading for a while (a garbage collection, a busy thread) leaves what
// the tool writes meanwhile in the pipe; once the pipe is full, the capture waits on its write
// and the oldest sound is dropped. The kernel gives a pipe its pages only as they fill, so a
// caller that keeps up costs nothing more. Sizes are powers of two pages: 1 MiB is the first
// that holds 2 s (768,000 bytes) and the most an unprivileged process may ask for by default
// (/proc/sys/fs/pipe-max-size); where less is allowed, or the user's pipes already hold their
// share, the largest size granted is kept.
void holdTwoSecondsInPipe(int fd)
{
    constexpr int kTwoSecondsOfOutput = 2 * 48000 * 2 * 4;
    const int current = fcntl(fd, F_GETPIPE_SZ);
    if (current < 0)
        return;
    int size = 1;
    while (size < kTwoSecondsOfOutput)
        size *= 2;
    for (; size > current; size /= 2) {
        if (fcntl(fd, F_SETPIPE_SZ, size) >= 0)
            return;
    }
}
