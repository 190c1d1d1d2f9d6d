#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/linux/pipewire/output_timeline.h"

namespace sonwick::platform::pipewire {
namespace {

constexpr std::int64_t kOrigin = 5'000'000'000;
constexpr std::int64_t kMillisecond = 1'000'000;

std::int64_t at(std::int64_t milliseconds) { return kOrigin + milliseconds * kMillisecond; }

struct SilenceCase {
    const char* name;
    std::uint64_t handedOut; // frames the loop has had before
    std::int64_t arrivalMs;  // when the sound's first frame came, since the capture started
    std::uint64_t owed;
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

class SilenceBeforeSound : public ::testing::TestWithParam<SilenceCase> {};

// Sound is put where its time puts it, to the frame, and never earlier than the output has got.
TEST_P(SilenceBeforeSound, PutsTheSoundAtItsTime)
{
    OutputTimeline timeline(kOrigin);
    timeline.handedOut(GetParam().handedOut);
    EXPECT_EQ(timeline.silenceBefore(at(GetParam().arrivalMs)), GetParam().owed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SilenceBeforeSound,
    ::testing::Values(SilenceCase{"AtTheStart", 0, 0, 0}, SilenceCase{"AfterAPauseFromTheStart", 0, 1250, 60000},
                      SilenceCase{"AfterSoundAndAPause", 4800, 300, 9600},
                      SilenceCase{"OutputThereAlready", 9600, 200, 0},
                      SilenceCase{"OutputAheadOfTheSound", 48000, 500, 0},
                      SilenceCase{"BeforeTheCaptureStarted", 0, -20, 0},
                      // A day in: whole seconds and their remainder counted apart, so nothing
                      // overflows or drifts.
                      SilenceCase{"ADayIn", 86'400ull * 48000, 86'400'000 + 10, 480}),
    [](const auto& param) { return std::string(param.param.name); });

// While nothing comes, the silence owed is whole blocks, up to a margin before now that lets
// sound on its way arrive first.
TEST(OutputTimeline, SilenceWhileIdleIsWholeBlocksUpToTheMargin)
{
    OutputTimeline timeline(kOrigin);
    EXPECT_EQ(timeline.silenceWhileIdle(at(25), std::nullopt), 0u) << "within the margin";
    EXPECT_EQ(timeline.silenceWhileIdle(at(45), std::nullopt), 480u) << "15 ms past the margin: one block";
    timeline.handedOut(100);
    EXPECT_EQ(timeline.silenceWhileIdle(at(280), std::nullopt), 12000u - 100u) << "to the block boundary at 250 ms";
    timeline.handedOut(11900);
    EXPECT_EQ(timeline.silenceWhileIdle(at(285), std::nullopt), 0u) << "the output has got there";
}

// A graph whose clock runs 4 % slow against the monotonic one: after ten seconds of sound the
// output lags by 400 ms. While the sound flows nothing is put into it; once the last frames
// ended more than the margin ago, the lag is made up as silence.
TEST(OutputTimeline, DriftIsMadeUpOnlyWhenTheSoundHasStopped)
{
    OutputTimeline timeline(kOrigin);
    timeline.handedOut(460'800);
    const std::int64_t lastFramesEnd = at(10'000);
    EXPECT_EQ(timeline.silenceWhileIdle(at(10'000), lastFramesEnd), 0u) << "the sound flows";
    EXPECT_EQ(timeline.silenceWhileIdle(at(10'029), lastFramesEnd), 0u) << "within the margin of its end";
    EXPECT_EQ(timeline.silenceWhileIdle(at(10'050), lastFramesEnd), 480'960u - 460'800u)
        << "20 ms past the margin: up to the block boundary at 10,020 ms";
}

// The loop that waited in vain dropped its partly filled block and wrote 500 ms for each wait.
TEST(OutputTimeline, LoopBurstsCountAfterTheDroppedPartOfABlock)
{
    OutputTimeline timeline(kOrigin);
    timeline.handedOut(1000);
    timeline.loopWroteBursts(2);
    EXPECT_EQ(timeline.position(), 960u + 2 * 24000u);
    timeline.loopWroteBursts(0);
    EXPECT_EQ(timeline.position(), 960u + 2 * 24000u);
    EXPECT_EQ(timeline.silenceBefore(at(1020)), 0u) << "the bursts took the output past 1,020 ms";
    EXPECT_EQ(timeline.silenceBefore(at(1100)), 52800u - 48960u);
}

} // namespace
} // namespace sonwick::platform::pipewire
