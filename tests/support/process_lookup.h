#pragma once
// Processes as the tool's target check sees them: through the platform's OpenProcess.
#include <chrono>

#include "platform/kernel.h"

namespace sonwick::test {

// Whether OpenProcess for limited query gives a handle for pid; the handle is closed again.
bool processOpens(DWORD pid);

// Waits, at most timeout, until pid no longer opens. Wine lets an ended process be opened for a
// few hundred milliseconds after its last handle has gone; what matters is that it stops.
bool waitUntilProcessStopsOpening(DWORD pid, std::chrono::milliseconds timeout);

} // namespace sonwick::test
