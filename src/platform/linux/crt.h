#pragma once
// The parts of the Windows runtime library (msvcrt) that the tool relies on, reproduced here.
#include <cstdio>

#include "platform/linux/types.h"

// strtoul as msvcrt does it: unchecked, base as given, into a 32-bit unsigned long. Leading
// blanks and a sign are accepted; a magnitude beyond 32 bits counts as 4294967295, and a minus
// sign then negates the magnitude modulo 2^32 ("-1" gives 4294967295, "-4294967296" gives 1).
ULONG crtStrtoul(const char* text, char** end, int base);

// _strtoui64: the same conversion into 64 bits.
UINT64 crtStrtoui64(const char* text, char** end, int base);

// Text and binary modes do not differ here; the call exists so that callers read the same on
// every platform.
constexpr int _O_BINARY = 0x8000;
constexpr int _O_TEXT = 0x4000;
int _setmode(int fd, int mode);
int _fileno(std::FILE* stream);

// A write to a pipe whose reader has gone must come back short, as it does on Windows, instead
// of killing the process with SIGPIPE.
void ignoreBrokenPipe();

// When fd is a pipe, makes it hold 2 s of the tool's output (768,000 bytes) or as much of that
// as the system lets an unprivileged process have; anything else is left as it is.
void holdTwoSecondsInPipe(int fd);
