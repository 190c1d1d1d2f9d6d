/*
 * Turns a recorded byte string into left and right float samples, then measures stretches of them:
 * the amplitude of one frequency, the RMS level, decibels, the first non-zero frame, silence, and
 * runs of exact zeros. samplesOf comes first; every other function takes frame indices into its
 * result. Ranges that run past the end are cut to the frames present.
 */
#include "tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace sonwick::test {

// The bytes are interleaved left/right 32-bit floats in native byte order, 8 bytes per frame. A
// trailing partial frame is dropped, so 20 bytes give 2 frames. memcpy reads values that may not
// be aligned.
StereoSamples samplesOf(const std::string& bytes)
{
    StereoSamples samples;
    const std::size_t frames = bytes.size() / (2 * sizeof(float));
    samples.left.resize(frames);
    samples.right.resize(frames);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        std::memcpy(&samples.left[frame], bytes.data() + frame * 8, sizeof(float));
        std::memcpy(&samples.right[frame], bytes.data() + frame * 8 + 4, sizeof(float));
    }
    return samples;
}

// Runs the Goertzel recurrence s = x + c*s1 - s2 over the window, then takes power = s1^2 + s2^2 -
// c*s1*s2. 2*sqrt(power)/N scales this so that a sine of amplitude A spanning whole cycles gives
// about A. max(power, 0) keeps rounding from making the root fail, and an empty window gives 0.
double amplitudeAt(const std::vector<float>& channel, std::size_t first, std::size_t count, double frequency)
{
    const std::size_t end = std::min(channel.size(), first + count);
    if (end <= first)
        return 0.0;
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / kRate);
    double previous = 0.0;
    double beforePrevious = 0.0;
    for (std::size_t frame = first; frame < end; ++frame) {
        const double current = channel[frame] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(end - first);
}

// Returns frames() when every frame is exactly zero, so callers can compare the result with
// frames() to detect a silent recording.
std::size_t firstSoundingFrame(const StereoSamples& samples)
{
    for (std::size_t frame = 0; frame < samples.frames(); ++frame) {
        if (samples.left[frame] != 0.0f || samples.right[frame] != 0.0f)
            return frame;
    }
    return samples.frames();
}

// Only exact zeros count as silence. A range that is empty, or that starts past the end, counts as
// silent.
bool isSilent(const StereoSamples& samples, std::size_t first, std::size_t count)
{
    const std::size_t end = std::min(samples.frames(), first + count);
    for (std::size_t frame = first; frame < end; ++frame) {
        if (samples.left[frame] != 0.0f || samples.right[frame] != 0.0f)
            return false;
    }
    return true;
}

// An empty or out-of-range window gives 0 rather than dividing by zero.
double rmsOf(const std::vector<float>& channel, std::size_t first, std::size_t count)
{
    const std::size_t end = std::min(channel.size(), first + count);
    if (end <= first)
        return 0.0;
    double sum = 0.0;
    for (std::size_t frame = first; frame < end; ++frame)
        sum += static_cast<double>(channel[frame]) * channel[frame];
    return std::sqrt(sum / static_cast<double>(end - first));
}

// Uses 20*log10 for amplitudes. A level of 0 gives minus infinity, and level == reference gives 0
// dB.
double decibels(double level, double reference) { return 20.0 * std::log10(level / reference); }

// Splits [first, end) into whole windows and drops a partial tail. It pools the left and right
// amplitudes, so windows counts windows, not amplitudes. The median is the upper middle value: 3
// windows give 6 amplitudes, and nth_element places the 4th smallest at index 3. Without whole
// windows, highest and median keep ToneLevel's defaults.
ToneLevel toneLevel(const StereoSamples& samples, double frequency, std::size_t first, std::size_t end,
                    std::size_t windowFrames)
{
    std::vector<double> amplitudes;
    end = std::min(end, samples.frames());
    for (std::size_t start = first; start + windowFrames <= end; start += windowFrames) {
        amplitudes.push_back(amplitudeAt(samples.left, start, windowFrames, frequency));
        amplitudes.push_back(amplitudeAt(samples.right, start, windowFrames, frequency));
    }
    ToneLevel level;
    level.windows = amplitudes.size() / 2;
    if (amplitudes.empty())
        return level;
    level.highest = *std::max_element(amplitudes.begin(), amplitudes.end());
    std::nth_element(amplitudes.begin(), amplitudes.begin() + static_cast<std::ptrdiff_t>(amplitudes.size() / 2),
                     amplitudes.end());
    level.median = amplitudes[amplitudes.size() / 2];
    return level;
}

// A hole is 64 consecutive frames in which both channels are exactly zero. Any frame with sound
// resets the count, and the scan stops at the end of the samples.
bool holdsAHole(const StereoSamples& samples, std::size_t first, std::size_t count)
{
    std::size_t silent = 0;
    for (std::size_t frame = first; frame < first + count && frame < samples.frames(); ++frame) {
        silent = samples.left[frame] == 0.0f && samples.right[frame] == 0.0f ? silent + 1 : 0;
        if (silent == 64)
            return true;
    }
    return false;
}

} // namespace sonwick::test
