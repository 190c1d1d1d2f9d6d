// Starts the stop watcher as the tool does, on a thread of its own reading this process's
// standard input, and says "stopped" on standard output once the stop flag is set. Gives up
// after a minute, so that a watcher that never stops cannot hold a test forever.
//
// With --with-event it first makes a signalled event, as the tool has its packet event before
// the watcher starts, and says after stopping whether the event is still signalled: reading
// standard input must never touch any other object.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/kernel.h"
#include "stream/stop_flag.h"
#include "stream/stop_watcher.h"

int main(int argc, char** argv)
{
    const bool withEvent = argc > 1 && std::strcmp(argv[1], "--with-event") == 0;
    const HANDLE event = withEvent ? CreateEventW(nullptr, FALSE, TRUE, nullptr) : nullptr;

    const HANDLE watcher = CreateThread(nullptr, 0, sonwick::stdinWatcher, nullptr, 0, nullptr);
    if (watcher == nullptr) {
        std::fputs("no thread\n", stdout);
        return 2;
    }
    // Closing the handle neither waits for nor ends the thread. The tool keeps it to the end,
    // which a leak checker would report here.
    CloseHandle(watcher);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (sonwick::g_stop.load() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fputs("still running\n", stdout);
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fputs("stopped\n", stdout);
    if (withEvent) {
        std::fputs(WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? "event kept\n" : "event lost\n", stdout);
        CloseHandle(event);
    }
    return 0;
}
