/*
 * Readies standard output for raw samples: platform pipe settings first, then binary, unbuffered
 * writes.
 */
#include "stream/standard_output.h"

#include <cstdio>

#include "platform/crt.h"

namespace sonwick {

void prepareStandardOutput()
{
    ignoreBrokenPipe();
    holdTwoSecondsInPipe(_fileno(stdout));
    _setmode(_fileno(stdout), _O_BINARY);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

} // namespace sonwick
