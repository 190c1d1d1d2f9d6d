#pragma once
// Events, waits, threads, standard input and process handles.
#if defined(_WIN32)
#include "platform/windows/win32.h"
#else
#include "platform/linux/kernel.h"
#endif
