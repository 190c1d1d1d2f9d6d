#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "child_process.h"

namespace sonwick::test {
namespace {

constexpr std::size_t kBlockBytes = 3840;
const milliseconds kEnough(30000);

// The host's stream counts its samples: sample k holds the bits of k.
::testing::AssertionResult isCountingStream(const std::string& output)
{
    if (output.size() % kBlockBytes != 0)
        return ::testing::AssertionFailure() << output.size() << " bytes is not a whole number of blocks";
    for (std::size_t sample = 0; sample < output.size() / 4; ++sample) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, output.data() + 4 * sample, 4);
        if (bits != sample)
            return ::testing::AssertionFailure() << "sample " << sample << " holds " << bits;
    }
    return ::testing::AssertionSuccess();
}

TEST(StandardOutput, ClosingStandardInputEndsTheStreamAfterAWholeBlock)
{
    const std::unique_ptr<ChildProcess> host = ChildProcess::start(SONWICK_STREAM_HOST, {});
    ASSERT_TRUE(host);
    std::string output = host->readOutput(20 * kBlockBytes, kEnough);
    ASSERT_EQ(output.size(), 20 * kBlockBytes);
    host->closeInput();
    EXPECT_EQ(host->wait(kEnough), 0);
    output += host->readAllOutput(kEnough);
    EXPECT_TRUE(isCountingStream(output));
    EXPECT_EQ(host->errorOutput(), "");
}

// A reader that goes away makes the next block fall short; the run still ends with status 0,
// where on POSIX the default for a write to a pipe without a reader would be death by SIGPIPE.
TEST(StandardOutput, ReaderGoingAwayEndsTheRunWithStatusZero)
{
    const std::unique_ptr<ChildProcess> host = ChildProcess::start(SONWICK_STREAM_HOST, {});
    ASSERT_TRUE(host);
    EXPECT_TRUE(isCountingStream(host->readOutput(5 * kBlockBytes, kEnough)));
    host->closeOutput();
    EXPECT_EQ(host->wait(kEnough), 0);
    EXPECT_EQ(host->errorOutput(), "");
}

TEST(StandardOutput, NoStandardInputEndsTheRunAtOnce)
{
    ChildOptions options;
    options.input = InputKind::none;
    const RunResult result = runToEnd(SONWICK_STREAM_HOST, options, "", kEnough);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(isCountingStream(result.output));
    EXPECT_EQ(result.error, "");
}

} // namespace
} // namespace sonwick::test
