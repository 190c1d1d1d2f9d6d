#pragma once
// Basic platform types and result codes: HRESULT, GUID, HANDLE, DWORD and their kin.
#if defined(_WIN32)
#include "platform/windows/win32.h"
#else
#include "platform/linux/types.h"
#endif
