// What OpenProcess must get right on Linux, where process ids, thread ids and process groups
// share one number space with kill().
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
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

// The state letter of /proc/<pid>/stat, or 0 once the process is gone.
char stateOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '\0';
}

// The thread count of /proc/<pid>/stat, or 0 once the process is gone.
long threadsOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 1));
    std::string field;
    // The 20th field of the line, the 18th after the command's closing parenthesis.
    for (int index = 0; index < 18 && fields >> field; ++index) {
    }
    return fields ? std::strtol(field.c_str(), nullptr, 10) : 0;
}

template <typename Condition>
bool waitFor(Condition condition)
{
    for (int tries = 0; tries < 3000; ++tries) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool waitForState(pid_t pid, char state)
{
    return waitFor([&] { return stateOf(pid) == state; });
}

// A child of this test that has ended and is not collected yet, as a caller's child is until
// the caller polls it; collected when the test ends.
class Zombie {
public:
    Zombie() : pid_(::fork())
    {
        if (pid_ == 0)
            ::_exit(0);
    }
    ~Zombie()
    {
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    Zombie(const Zombie&) = delete;
    Zombie& operator=(const Zombie&) = delete;

    // Its main thread shows the zombie's state while the process's other threads (a sanitizer's
    // own, say) are still on their way out: it has ended once they have.
    bool made() const
    {
        return pid_ > 0 && waitFor([this] { return stateOf(pid_) == 'Z' && threadsOf(pid_) == 1; });
    }
    pid_t pid() const { return pid_; }

private:
    const pid_t pid_;
};

// It plays nothing and never will, as a process that has ended on Windows.
TEST(OpenProcessOnLinux, AProcessThatEndedAndWaitsToBeCollectedIsNoProcess)
{
    const Zombie zombie;
    ASSERT_TRUE(zombie.made());
    EXPECT_FALSE(processOpens(static_cast<DWORD>(zombie.pid())));
}

// A main thread may end alone while the process runs on in its other threads: /proc shows the
// process as a zombie all the same.
TEST(OpenProcessOnLinux, AProcessWhoseMainThreadEndedRunsOn)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, [](void*) -> void* { for (;;) ::pause(); }, nullptr) != 0)
            ::_exit(1);
        // The exit system call ends the calling thread alone, where returning would end them all.
        ::syscall(SYS_exit, 0);
    }
    const bool mainThreadEnded = waitForState(child, 'Z');
    EXPECT_TRUE(mainThreadEnded);
    if (mainThreadEnded) {
        EXPECT_TRUE(processOpens(static_cast<DWORD>(child)));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// The tool as a caller meets it: a child the caller has not polled yet is not running.
TEST(TargetOnLinux, AnUncollectedChildIsNotRunning)
{
    const Zombie zombie;
    ASSERT_TRUE(zombie.made());
    const std::string pid = std::to_string(zombie.pid());
    ChildOptions options;
    options.arguments = {"--include-pid", pid};
    options.environment = {{"PIPEWIRE_REMOTE", "sonwick-test-no-daemon"}};
    const RunResult result = runToEnd(SONWICK_TOOL, options, "", milliseconds(30000));
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.error, "sonwick: target pid " + pid + " not running\n");
    EXPECT_EQ(result.output, "");
}

} // namespace
} // namespace sonwick::test
