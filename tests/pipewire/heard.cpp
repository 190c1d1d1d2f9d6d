#include "heard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace sonwick::test {
namespace {

// The first frames of a tone, and of the links made for it, go by before it is measured.
constexpr std::size_t kSettleFrames = kRate / 10;
// Windows of a tenth of a second, a whole number of periods of every tone the tests play: a
// quantum that the player misses (PipeWire 1.4's pw-play does now and then at the graph's own
// quantum on these machines, with or without a capture) spoils one or two, not half of them.
constexpr std::size_t kHeardWindowFrames = kRate / 10;

constexpr std::size_t kHoleFrames = 64;

// Whether a window holds a hole: a stretch of silence on both channels that no tone has. The
// tool writes one where the graph skipped cycles for its stream on a loaded machine, so that
// what follows keeps its time.
bool holdsAHole(const StereoSamples& samples, std::size_t first, std::size_t count)
{
    std::size_t silent = 0;
    for (std::size_t frame = first; frame < first + count; ++frame) {
        silent = samples.left[frame] == 0.0f && samples.right[frame] == 0.0f ? silent + 1 : 0;
        if (silent == kHoleFrames)
            return true;
    }
    return false;
}

} // namespace

// The level is the median over the windows of the tone that hold no hole.
void expectHeard(const StereoSamples& samples, double frequency, double amplitude)
{
    const std::size_t first = firstSoundingFrame(samples) + kSettleFrames;
    std::vector<double> amplitudes;
    for (std::size_t start = first; start + kHeardWindowFrames <= samples.frames(); start += kHeardWindowFrames) {
        if (holdsAHole(samples, start, kHeardWindowFrames))
            continue;
        amplitudes.push_back(amplitudeAt(samples.left, start, kHeardWindowFrames, frequency));
        amplitudes.push_back(amplitudeAt(samples.right, start, kHeardWindowFrames, frequency));
    }
    const std::size_t windows = amplitudes.size() / 2;
    EXPECT_GE(windows, 5u) << "less than half a second of sound for " << frequency << " Hz";
    if (windows >= 5) {
        std::nth_element(amplitudes.begin(), amplitudes.begin() + static_cast<std::ptrdiff_t>(amplitudes.size() / 2),
                         amplitudes.end());
        EXPECT_NEAR(amplitudes[amplitudes.size() / 2], amplitude, 0.05) << frequency << " Hz";
    }
}

std::size_t framesInHoles(const StereoSamples& samples)
{
    std::size_t holes = 0;
    std::size_t silent = 0;
    for (std::size_t frame = 0; frame <= samples.frames(); ++frame) {
        if (frame < samples.frames() && samples.left[frame] == 0.0f && samples.right[frame] == 0.0f) {
            ++silent;
            continue;
        }
        if (silent >= kHoleFrames)
            holes += silent;
        silent = 0;
    }
    return holes;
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
