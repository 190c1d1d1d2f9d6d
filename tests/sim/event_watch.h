#pragma once
// Tells whether the event that the program gave the audio client is still open, without ever
// touching a handle that may have been closed. One implementation per platform.
#include "platform/kernel.h"

namespace sonwick::sim {

class EventWatch {
public:
    // Starts watching event, which must be open now.
    void watch(HANDLE event);
    // "none" before anything was watched, then "open" or "closed".
    const char* state() const;

private:
    HANDLE event_ = nullptr;
    bool watching_ = false;
    long openAtWatch_ = 0;
};

} // namespace sonwick::sim
