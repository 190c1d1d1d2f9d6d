#include "heard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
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

bool isSilentFrame(const StereoSamples& samples, std::size_t frame)
{
    return samples.left[frame] == 0.0f && samples.right[frame] == 0.0f;
}

// Where the first hole in a window ends, if the window holds one: a stretch of silence on both
// channels that no tone has. The tool writes one where the graph skipped cycles for its stream
// on a loaded machine, so that what follows keeps its time.
std::optional<std::size_t> endOfFirstHole(const StereoSamples& samples, std::size_t first, std::size_t count)
{
    std::size_t silent = 0;
    for (std::size_t frame = first; frame < first + count; ++frame) {
        silent = isSilentFrame(samples, frame) ? silent + 1 : 0;
        if (silent == kHoleFrames) {
            while (frame < samples.frames() && isSilentFrame(samples, frame))
                ++frame;
            return frame;
        }
    }
    return std::nullopt;
}

} // namespace

// The level is the median over windows of the tone that hold no hole: each begins where the
// one before ended, or after the hole that the one before would have held.
void expectHeard(const StereoSamples& samples, double frequency, double amplitude)
{
    const std::size_t first = firstSoundingFrame(samples) + kSettleFrames;
    std::vector<double> amplitudes;
    std::size_t start = first;
    while (start + kHeardWindowFrames <= samples.frames()) {
        if (const std::optional<std::size_t> holeEnd = endOfFirstHole(samples, start, kHeardWindowFrames)) {
            start = *holeEnd;
            continue;
        }
        amplitudes.push_back(amplitudeAt(samples.left, start, kHeardWindowFrames, frequency));
        amplitudes.push_back(amplitudeAt(samples.right, start, kHeardWindowFrames, frequency));
        start += kHeardWindowFrames;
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
    return samples.frames() - withoutHoles(samples).frames();
}

StereoSamples withoutHoles(const StereoSamples& samples)
{
    StereoSamples sound;
    std::size_t silent = 0;
    for (std::size_t frame = 0; frame <= samples.frames(); ++frame) {
        if (frame < samples.frames() && isSilentFrame(samples, frame)) {
            ++silent;
            continue;
        }
        // A short run of silence is the sound's own, and stays.
        if (silent < kHoleFrames) {
            sound.left.insert(sound.left.end(), samples.left.begin() + static_cast<std::ptrdiff_t>(frame - silent),
                              samples.left.begin() + static_cast<std::ptrdiff_t>(frame));
            sound.right.insert(sound.right.end(), samples.right.begin() + static_cast<std::ptrdiff_t>(frame - silent),
                               samples.right.begin() + static_cast<std::ptrdiff_t>(frame));
        }
        silent = 0;
        if (frame < samples.frames()) {
            sound.left.push_back(samples.left[frame]);
            sound.right.push_back(samples.right[frame]);
        }
    }
    return sound;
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
