#pragma once
// Windows of a display. With an X11 display a window id names an X11 window, and its owner is
// the process in its _NET_WM_PID property; without one, no window exists.
#include "platform/linux/types.h"

struct HWND__;
using HWND = HWND__*;

BOOL IsWindow(HWND window);

// Stores the owning process id through processId (left untouched when the window has no
// known owner) and returns a thread id, 0 when there is no such window.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
