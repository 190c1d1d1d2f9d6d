#pragma once
// The component model: apartments, IUnknown, the free-threaded marshaler, PROPVARIANT.
#if defined(_WIN32)
#include "platform/windows/win32.h"
#else
#include "platform/linux/com.h"
#endif
