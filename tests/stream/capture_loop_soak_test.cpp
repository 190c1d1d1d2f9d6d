#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "output_pipe.h"
#include "platform/crt.h"
#include "random_capture.h"
#include "stream/capture_loop.h"
#include "stream/stop_flag.h"

namespace sonwick::test {
namespace {

// An hour of capture on a clock of its own: each packet is ready the moment the loop asks,
// so only the four timed-out waits take real time.
TEST(CaptureLoopSoak, AnHourOfRandomPacketsComesOutExactly)
{
    const RandomRun run{0x5eed0f50a4ull, 48000ull * 3600, 4};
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
    runCaptureLoop(event, &client, blockBuffer.data(), pipe->writer());
    pipe->closeWriter();
    reader.join();
    CloseHandle(event);

    EXPECT_EQ(client.violations(), 0);
    EXPECT_EQ(check.wrongBlocks, 0u) << "first: " << check.firstWrong;
    EXPECT_FALSE(check.endedEarly) << "after " << check.blocks << " blocks";
    EXPECT_EQ(check.bytesAfterEnd, 0u) << "beyond the last expected block";
    EXPECT_EQ(check.silenceBursts, 4u);
    EXPECT_GE(check.blocks, 360000u) << "less than an hour went through";
}

} // namespace
} // namespace sonwick::test
