// Starts the stop watcher as the tool does, on a thread of its own reading this process's
// standard input, and says "stopped" on standard output once the stop flag is set. Gives up
// after a minute, so that a watcher that never stops cannot hold a test forever.
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/kernel.h"
#include "stream/stop_flag.h"
#include "stream/stop_watcher.h"

int main()
{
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
    return 0;
}
