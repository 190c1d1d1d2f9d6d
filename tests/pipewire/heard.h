#pragma once
// What a test expects to hear in a capture, tone by tone.
#include "tone_analysis.h"

#include <cstddef>

namespace sonwick::test {

inline constexpr double kToneAmplitude = 0.5;

// The tone is heard at the amplitude on both channels, from a moment after the first sound
// on (by the median of tenth-of-a-second windows, since a quantum that the daemon or the player
// misses now and then leaves a glitch in a window).
void expectHeard(const StereoSamples& samples, double frequency, double amplitude = kToneAmplitude);

// The frames of the holes in sound: stretches of silence on both channels that no tone has,
// which the tool writes to keep time where the graph skipped cycles for its stream.
std::size_t framesInHoles(const StereoSamples& samples);
// The samples with those holes taken out.
StereoSamples withoutHoles(const StereoSamples& samples);

// The tone is nowhere in the capture, not in any quarter-second window.
void expectUnheard(const StereoSamples& samples, double frequency, double bound = 0.01);

// Nothing at all was captured: every sample is 0.
void expectSilence(const StereoSamples& samples);

} // namespace sonwick::test
