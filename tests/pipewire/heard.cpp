#include "heard.h"

#include <gtest/gtest.h>

namespace sonwick::test {
namespace {

// The first frames of a tone, and of the links made for it, go by before it is measured.
constexpr std::size_t kSettleFrames = kRate / 10;
// Windows of a tenth of a second, a whole number of periods of every tone the tests play: a
// quantum that the player misses (PipeWire 1.4's pw-play does now and then at the graph's own
// quantum on these machines, with or without a capture) spoils one or two, not half of them.
constexpr std::size_t kHeardWindowFrames = kRate / 10;

} // namespace

void expectHeard(const StereoSamples& samples, double frequency, double amplitude)
{
    const std::size_t first = firstSoundingFrame(samples) + kSettleFrames;
    const ToneLevel level = toneLevel(samples, frequency, first, samples.frames(), kHeardWindowFrames);
    EXPECT_GE(level.windows, 5u) << "less than half a second of sound for " << frequency << " Hz";
    if (level.windows >= 5) {
        EXPECT_NEAR(level.median, amplitude, 0.05) << frequency << " Hz";
    }
}

void expectUnheard(const StereoSamples& samples, double frequency, double bound)
{
    const ToneLevel level = toneLevel(samples, frequency, 0, samples.frames());
    EXPECT_LT(level.highest, bound) << frequency << " Hz";
}

void expectSilence(const StereoSamples& samples)
{
    EXPECT_GT(samples.frames(), 0u);
    EXPECT_EQ(firstSoundingFrame(samples), samples.frames()) << "sound from frame " << firstSoundingFrame(samples);
}

} // namespace sonwick::test
