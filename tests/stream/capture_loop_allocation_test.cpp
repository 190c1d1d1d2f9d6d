#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "random_capture.h"

namespace sonwick::test {
namespace {

// The counter must see what it is meant to see, or a zero below would prove nothing.
TEST(AllocationCounter, SeesAllocationsOfThisThreadOnly)
{
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load()) {
        }
        std::make_unique<std::vector<int>>(100).reset();
    });
    beginCountingAllocations();
    go.store(true);
    other.join();
    EXPECT_EQ(endCountingAllocations(), 0u) << "another thread's allocations were counted";

    beginCountingAllocations();
    auto* volatile vector = new std::vector<int>(100);
    delete vector;
    EXPECT_GE(endCountingAllocations(), 2u) << "operator new was not counted";

    beginCountingAllocations();
    void* (*volatile allocate)(std::size_t) = std::malloc;
    std::free(allocate(64));
    EXPECT_EQ(endCountingAllocations(), countsCLibraryAllocations() ? 1u : 0u);
}

// Packets, silent packets, failures, a timed-out wait and its silence, then the stop flag.
TEST(CaptureLoopAllocation, NothingIsAllocatedWhileTheLoopRuns)
{
    const RandomRun run{0xa110cull, 48000ull * 60, 1};
    std::uint64_t allocations = 0;
    const RandomCapture capture = captureRandomRun(run, [&](const std::function<void()>& loop) {
        beginCountingAllocations();
        loop();
        allocations = endCountingAllocations();
    });
    ASSERT_TRUE(capture.ran) << "no output pipe";
    const StreamCheck& check = capture.check;
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(capture.clientViolations, 0);
    EXPECT_EQ(check.wrongBlocks, 0u) << check.firstWrong;
    EXPECT_EQ(check.silenceBursts, 1u);
    EXPECT_GE(check.blocks, 6000u);
}

} // namespace
} // namespace sonwick::test
