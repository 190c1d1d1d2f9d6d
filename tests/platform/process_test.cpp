// OpenProcess as the target check uses it: a handle for a process that exists, none otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "child_process.h"
#include "platform/kernel.h"

namespace sonwick::test {
namespace {

bool opens(DWORD pid)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return false;
    EXPECT_TRUE(CloseHandle(process));
    return true;
}

// Wine lets an ended process be opened for a few hundred milliseconds after its last handle
// has been closed; what matters is that it stops.
bool stopsOpening(DWORD pid, milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (opens(pid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// A child that lives until its standard input is closed.
std::unique_ptr<ChildProcess> startWaitingChild()
{
    ChildOptions options;
    options.arguments = {"read-stdin"};
    return ChildProcess::start(PLATFORM_PROBE, options);
}

TEST(OpenProcess, OpensAProcessThatRuns)
{
    const std::unique_ptr<ChildProcess> child = startWaitingChild();
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(opens(static_cast<DWORD>(child->pid())));
    child->closeInput();
    EXPECT_TRUE(child->wait(milliseconds(30000)).has_value());
}

TEST(OpenProcess, FindsNoProcessOnceItHasEndedAndBeenReaped)
{
    std::unique_ptr<ChildProcess> child = startWaitingChild();
    ASSERT_NE(child, nullptr);
    const auto pid = static_cast<DWORD>(child->pid());
    child->closeInput();
    ASSERT_TRUE(child->wait(milliseconds(30000)).has_value());
    // Dropping the child reaps it (Linux) or closes our last handle to it (Windows, where an
    // open handle keeps an ended process openable).
    child.reset();
    EXPECT_TRUE(stopsOpening(pid, milliseconds(10000)));
}

TEST(OpenProcess, FindsNoProcessForIdsNoProcessHas)
{
    EXPECT_FALSE(opens(0));
    EXPECT_FALSE(opens(4000000000u));
    EXPECT_FALSE(opens(0x80000000u));
    EXPECT_FALSE(opens(0xffffffffu));
}

} // namespace
} // namespace sonwick::test
