#pragma once
// Measures what the tool wrote: 32-bit float stereo frames at 48,000 frames per second.
#include <cstddef>
#include <string>
#include <vector>

namespace sonwick::test {

constexpr std::size_t kFrameBytes = 8;
constexpr std::size_t kBlockBytes = 480 * kFrameBytes;
constexpr int kRate = 48000;

struct StereoSamples {
    std::vector<float> left;
    std::vector<float> right;

    std::size_t frames() const { return left.size(); }
};

StereoSamples samplesOf(const std::string& bytes);

// The amplitude of the sine at frequency in frames [first, first + count) of one channel,
// by a Goertzel filter: 0.5 for a sine of peak 0.5 at that frequency, near 0 for others.
double amplitudeAt(const std::vector<float>& channel, std::size_t first, std::size_t count, double frequency);

// The first frame with a sample that is not 0; frames() when there is none.
std::size_t firstSoundingFrame(const StereoSamples& samples);

// Whether every sample of frames [first, first + count) is exactly 0.
bool isSilent(const StereoSamples& samples, std::size_t first, std::size_t count);
// Whether frames [first, first + count) hold a hole: 64 frames or more of silence on both
// channels, which no tone has. The tool writes one where the graph skipped cycles for its
// stream on a loaded machine, so that what follows keeps its time.
bool holdsAHole(const StereoSamples& samples, std::size_t first, std::size_t count);

// The root mean square of frames [first, first + count) of one channel: 0.354 for a sine of
// peak 0.5.
double rmsOf(const std::vector<float>& channel, std::size_t first, std::size_t count);

// A ratio of two levels in decibels.
double decibels(double level, double reference);

// How a tone's amplitude went, window by window on both channels, over frames [first, end):
// the median (which a quantum the daemon missed now and then does not move) and the highest.
struct ToneLevel {
    double median = 0.0;
    double highest = 0.0;
    std::size_t windows = 0;
};

ToneLevel toneLevel(const StereoSamples& samples, double frequency, std::size_t first, std::size_t end,
                    std::size_t windowFrames = kRate / 4);

} // namespace sonwick::test
