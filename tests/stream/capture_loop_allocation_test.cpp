#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "output_pipe.h"
#include "platform/crt.h"
#include "random_capture.h"
#include "stream/capture_loop.h"
#include "stream/stop_flag.h"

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
    ignoreBrokenPipe();
    g_stop.store(0);
    const std::unique_ptr<OutputPipe> pipe = OutputPipe::open();
    ASSERT_TRUE(pipe);
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    RandomCaptureClient client(run, event);
    std::vector<float> blockBuffer(kBlockSamples);
    StreamCheck check;
    std::thread reader([&] { check = checkStream(run, *pipe, event); });

    client.start();
    beginCountingAllocations();
    runCaptureLoop(event, &client, blockBuffer.data(), pipe->writer());
    const std::uint64_t allocations = endCountingAllocations();

    pipe->closeWriter();
    reader.join();
    CloseHandle(event);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(client.violations(), 0);
    EXPECT_EQ(check.wrongBlocks, 0u) << check.firstWrong;
    EXPECT_EQ(check.silenceBursts, 1u);
    EXPECT_GE(check.blocks, 6000u);
}

} // namespace
} // namespace sonwick::test
