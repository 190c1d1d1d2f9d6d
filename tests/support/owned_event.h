#pragma once
// An event that a test owns: closed when the test ends, whichever way it ends.
#include "platform/kernel.h"

namespace sonwick::testing {

class OwnedEvent {
public:
    // Auto-reset and not signalled unless asked, as the capture loop's packet event is.
    explicit OwnedEvent(BOOL manualReset = FALSE, BOOL initialState = FALSE)
        : handle_(CreateEventW(nullptr, manualReset, initialState, nullptr))
    {
    }
    ~OwnedEvent()
    {
        if (handle_ != nullptr)
            CloseHandle(handle_);
    }
    OwnedEvent(const OwnedEvent&) = delete;
    OwnedEvent& operator=(const OwnedEvent&) = delete;

    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

} // namespace sonwick::testing
