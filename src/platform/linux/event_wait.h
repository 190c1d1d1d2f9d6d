#pragma once
// Work that a thread does while it waits on an event. The capture's own node in PipeWire 1.x
// is processed by the thread that waits for its packets: that thread then wakes once a graph
// cycle, and a cycle that completes a packet returns from its wait without waking anyone else.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/linux/types.h"

namespace sonwick::platform {

class EventWaitDriver {
public:
    enum class Outcome {
        signalled, // the event's descriptor is readable, or its signal count has moved on
        timedOut,
        failed,
        retired, // the driver has stopped: the wait goes on without it
    };

    virtual ~EventWaitDriver() = default;

    // Does the driver's work on the calling thread until fd (the event's) is readable or
    // signals (the event's count of SetEvent calls) has moved on from its value at the call, or
    // milliseconds (INFINITE: no bound) have passed. The signal is left in the event for the
    // waiter to take.
    virtual Outcome waitReadable(int fd, const std::atomic<std::uint64_t>& signals, DWORD milliseconds) = 0;
};

// Every wait on event that begins from now on runs driver until it ends; null: none does. False
// for a handle that is no event.
bool setEventWaitDriver(HANDLE event, std::shared_ptr<EventWaitDriver> driver);
// Takes driver off the event, if it is the event's driver now.
void clearEventWaitDriver(HANDLE event, const EventWaitDriver* driver);

} // namespace sonwick::platform
