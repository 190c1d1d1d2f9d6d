#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/linux/pipewire/version_differences.h"

namespace sonwick::platform::pipewire {

// The channels of our capture node, one input port each, in the order of the samples of each
// frame that it receives. The low-frequency channel is not among them: a stereo fold-down
// leaves it out.
inline constexpr std::array<std::string_view, 7> kCaptureChannels = {"FL", "FR", "FC", "RL", "RR", "SL", "SR"};
inline constexpr std::uint32_t kCaptureChannelCount = kCaptureChannels.size();

// The capture channels on which a stream's port of the given channel (PipeWire's
// audio.channel name) is heard, as a mask of bits by kCaptureChannels index; 0 for none.
std::uint32_t captureChannelsFor(std::string_view played);

// The same for a port of a stream whose own channels are known (empty when they are not) and
// whose converter mixes as given. A mono port into which the stream mixed several channels
// carries their average with today's converters, at the stream's own level: it is heard whole on
// both sides. From older ones it carries their sum at -3 dB, 3 dB above that level for sound that
// is the same on both sides: it is heard on the centre, which the fold takes at -3 dB. A mono
// stream's own mono port is heard on the centre with either.
std::uint32_t captureChannelsFor(std::string_view played, std::span<const std::string> streamChannels,
                                 MonoDownmix downmix);

// Whether a stream's output port of the given channel is linked into the capture.
//
// A stream's ports take the layout of the device it plays on, and the stream mixes its own
// channels into them. Where every channel of the stream's own layout has a port, those ports
// carry the stream's sound as it was played and the others only what the stream's up-mix made
// of it (a stereo stream's centre and rear on a 5.1 device): only the stream's own channels are
// linked, so that the sound is captured as on a device of the stream's own layout. Where the
// device has fewer or other channels, the stream mixed its sound down into the ports there are,
// and all of them are linked. An unknown stream layout (empty) links every port.
bool isOwnChannelPort(std::span<const std::string> streamChannels, std::span<const std::string> portChannels,
                      std::string_view portChannel);

// How each of kCaptureChannels goes into the stereo capture: each side keeps its own front
// channel whole and takes the centre, and its rear and side channels, at -3 dB, the gains of the
// usual stereo fold-down. A mono port linked to the centre is thus heard at -3 dB on both sides.
struct FoldGains {
    float left;
    float right;
};
inline constexpr float kMinus3dB = 0.70710678f;
inline constexpr std::array<FoldGains, kCaptureChannelCount> kFoldGains = {{
    {1.0f, 0.0f},            // FL
    {0.0f, 1.0f},            // FR
    {kMinus3dB, kMinus3dB},  // FC
    {kMinus3dB, 0.0f},       // RL
    {0.0f, kMinus3dB},       // RR
    {kMinus3dB, 0.0f},       // SL
    {0.0f, kMinus3dB},       // SR
}};

} // namespace sonwick::platform::pipewire
