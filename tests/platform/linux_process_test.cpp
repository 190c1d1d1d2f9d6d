// What OpenProcess must get right on Linux, where process ids, thread ids and process groups
// share one number space with kill().
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

#include "child_process.h"
#include "process_lookup.h"
#include "platform/kernel.h"

namespace sonwick::test {
namespace {

TEST(OpenProcessOnLinux, OpensItsOwnProcess) { EXPECT_TRUE(processOpens(static_cast<DWORD>(::getpid()))); }

// On Windows a thread id never names a process; kill() accepts one all the same.
TEST(OpenProcessOnLinux, AThreadIdIsNoProcess)
{
    std::atomic<pid_t> threadId{0};
    std::atomic<bool> done{false};
    std::thread thread([&] {
        threadId = ::gettid();
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (threadId == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(processOpens(static_cast<DWORD>(threadId.load())));
    done = true;
    thread.join();
}

// Ids that kill() would read as negative name process groups, -1 every process.
TEST(OpenProcessOnLinux, IdsBeyondThePidRangeNameNoProcess)
{
    EXPECT_FALSE(processOpens(0x80000000u + static_cast<DWORD>(::getpid())));
    EXPECT_FALSE(processOpens(static_cast<DWORD>(-static_cast<int>(::getpgrp()))));
    EXPECT_FALSE(processOpens(0xffffffffu));
}

// A process of another user exists even though this one may not signal it (EPERM), as
// OpenProcess for limited query succeeds on Windows for another user's process.
TEST(OpenProcessOnLinux, AnotherUsersProcessExists)
{
    ChildOptions options;
    std::string program = PLATFORM_PROBE;
    options.arguments = {"open-process", "1"};
    if (::geteuid() == 0) {
        // As root every process could be signalled: look from an unprivileged user instead.
        if (::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "running as root without setpriv to drop privileges";
        options.arguments.insert(options.arguments.begin(),
                                 {"--reuid=65534", "--regid=65534", "--clear-groups", program});
        program = "/usr/bin/setpriv";
    }
    const RunResult result = runToEnd(program, options, "", milliseconds(30000));
    if (result.status == 127 || result.error.find("Permission denied") != std::string::npos)
        GTEST_SKIP() << "the probe cannot run as an unprivileged user here: " << result.error;
    ASSERT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(result.output, "opened\n");
}

} // namespace
} // namespace sonwick::test
