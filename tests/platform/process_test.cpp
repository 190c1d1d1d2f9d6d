// OpenProcess as the target check uses it: a handle for a process that exists, none otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "child_process.h"
#include "process_lookup.h"
#include "platform/kernel.h"

namespace sonwick::test {
namespace {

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
    EXPECT_TRUE(processOpens(static_cast<DWORD>(child->pid())));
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
    EXPECT_TRUE(waitUntilProcessStopsOpening(pid, milliseconds(10000)));
}

TEST(OpenProcess, FindsNoProcessForIdsNoProcessHas)
{
    EXPECT_FALSE(processOpens(0));
    EXPECT_FALSE(processOpens(4000000000u));
    EXPECT_FALSE(processOpens(0x80000000u));
    EXPECT_FALSE(processOpens(0xffffffffu));
}

} // namespace
} // namespace sonwick::test
