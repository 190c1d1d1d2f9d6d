#include "platform/linux/window.h"

// Built without X11: no handle names a window.
BOOL IsWindow(HWND) { return FALSE; }

DWORD GetWindowThreadProcessId(HWND, LPDWORD) { return 0; }
