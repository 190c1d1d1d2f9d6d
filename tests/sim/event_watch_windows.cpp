#include "event_watch.h"

namespace sonwick::sim {

void EventWatch::watch(HANDLE event)
{
    event_ = event;
    watching_ = true;
}

// Asking about a closed handle is safe on Windows: the call fails with ERROR_INVALID_HANDLE.
const char* EventWatch::state() const
{
    if (!watching_)
        return "none";
    DWORD flags = 0;
    return GetHandleInformation(event_, &flags) ? "open" : "closed";
}

} // namespace sonwick::sim
