// The run sequence when the system refuses the stop watcher its thread: the process cannot be
// stopped through its standard input any more, so it must not start capturing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_record.h"
#include "child_process.h"

namespace sonwick::test {
namespace {

// Room for the program, but not for the gigabyte stack that every new thread then asks for.
const std::string kAddressSpaceBytes = std::to_string(512ull << 20);
const std::string kStackBytes = std::to_string(1024ull << 20);

TEST(ResourceLimit, WatcherThreadThatCannotStartEndsTheRunWithStatus2)
{
    const CallRecord record;
    ChildOptions options;
    options.arguments = {kAddressSpaceBytes, kStackBytes, SONWICK_SIMULATED, "--exclude-pid", kAbsentPid};
    // Completing before the request returns leaves the watcher the only thread to be started.
    options.environment = {{"SONWICK_SIMULATION", "activation=now;" + record.scriptItem()}};
    const RunResult result = runToEnd(SONWICK_LIMITED_RUN, options, "", milliseconds(30000));
    ASSERT_TRUE(result.status.has_value()) << "did not end";
    EXPECT_EQ(*result.status, 2);
    // ERROR_NOT_ENOUGH_MEMORY, as Windows reports a thread it has no memory for.
    EXPECT_EQ(result.error, "sonwick: CreateThread(stdinWatcher) (hr=0x80070008)\n");
    EXPECT_EQ(result.output, "");
    // The stream had started; as after any failure, nothing was released.
    std::vector<std::string> expected = setUpLines();
    expected.push_back("exit event=open operations=0 clients=1 capture-clients=1 foreign=0");
    EXPECT_EQ(record.lines(), expected);
}

} // namespace
} // namespace sonwick::test
