#pragma once
// Windows and the process that owns one.
#if defined(_WIN32)
#include "platform/windows/win32.h"
#else
#include "platform/linux/window.h"
#endif
