#include <gtest/gtest.h>

#include "random_capture.h"

namespace sonwick::test {
namespace {

// An hour of capture on a clock of its own: each packet is ready the moment the loop asks,
// so only the four timed-out waits take real time.
TEST(CaptureLoopSoak, AnHourOfRandomPacketsComesOutExactly)
{
    const RandomRun run{0x5eed0f50a4ull, 48000ull * 3600, 4};
    const RandomCapture capture = captureRandomRun(run);
    ASSERT_TRUE(capture.ran) << "no output pipe";
    const StreamCheck& check = capture.check;

    EXPECT_EQ(capture.clientViolations, 0);
    EXPECT_EQ(check.wrongBlocks, 0u) << "first: " << check.firstWrong;
    EXPECT_FALSE(check.endedEarly) << "after " << check.blocks << " blocks";
    EXPECT_EQ(check.bytesAfterEnd, 0u) << "beyond the last expected block";
    EXPECT_EQ(check.silenceBursts, 4u);
    EXPECT_GE(check.blocks, 360000u) << "less than an hour went through";
}

} // namespace
} // namespace sonwick::test
