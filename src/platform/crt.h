#pragma once
// The runtime library as the tool relies on it, with Windows' number conversions on every host.
#if defined(_WIN32)
#include "platform/windows/win32.h"
#else
#include "platform/linux/crt.h"
#endif
