#include "stream/stop_watcher.h"

#include "stream/stop_flag.h"

namespace sonwick {

std::atomic<std::int32_t> g_stop{0};

DWORD WINAPI stdinWatcher(LPVOID)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char discarded[64];
    DWORD count = 0;
    // End of file and a failed read (a closed pipe, no standard input at all) both mean stop.
    do {
        count = 0;
    } while (ReadFile(input, discarded, sizeof discarded, &count, nullptr) && count != 0);
    g_stop.exchange(1);
    return 0;
}

} // namespace sonwick
