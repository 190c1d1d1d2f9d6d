#pragma once
// RealtimeKit, the system service through which a desktop user's programs get real-time
// priority for their audio threads when the user may not set it himself. PipeWire's real-time
// module asks it for the threads that the module makes; from PipeWire 1.5.81 it asks for no
// other thread, and the thread that processes our capture node in PipeWire 1.x is the one that
// waits for packets, made by us: it asks for itself.
#include <chrono>

namespace sonwick::platform {

enum class RealtimeKitAnswer {
    granted,
    refused,     // the service said no, or answered with something else
    unreachable, // no system bus, or no such service on it
};

// Asks RealtimeKit, on the system bus, to run the calling thread at the given real-time
// priority, or at the highest it grants if that is lower. RealtimeKit wants a process that asks
// to have its real-time CPU time bounded: RLIMIT_RTTIME is lowered to the service's bound first,
// where it is higher. Each call to the service waits at most timeout.
RealtimeKitAnswer raiseThisThreadThroughRealtimeKit(int priority, std::chrono::milliseconds timeout);

} // namespace sonwick::platform
