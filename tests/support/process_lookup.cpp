/*
 * Answers whether a process id still opens through OpenProcess, and polls that answer every 20 ms
 * until it stops or a deadline passes.
 */
#include "process_lookup.h"

#include <thread>

#include <gtest/gtest.h>

namespace sonwick::test {

bool processOpens(DWORD pid)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return false;
    EXPECT_TRUE(CloseHandle(process));
    return true;
}

bool waitUntilProcessStopsOpening(DWORD pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // True as soon as the process no longer opens.
    while (processOpens(pid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace sonwick::test
