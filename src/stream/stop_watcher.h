#pragma once
#include "platform/kernel.h"

namespace sonwick {

// Thread routine: reads and discards standard input until it ends or a read fails, then sets
// g_stop. The argument is not used.
DWORD WINAPI stdinWatcher(LPVOID unused);

} // namespace sonwick
