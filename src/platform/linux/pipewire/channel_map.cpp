#include "platform/linux/pipewire/channel_map.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace sonwick::platform::pipewire {
namespace {

constexpr std::uint32_t bitOf(std::string_view captured)
{
    for (std::uint32_t index = 0; index < kCaptureChannelCount; ++index) {
        if (kCaptureChannels[index] == captured)
            return 1u << index;
    }
    return 0;
}

constexpr std::uint32_t kLeft = bitOf("FL");
constexpr std::uint32_t kRight = bitOf("FR");
constexpr std::uint32_t kCentre = bitOf("FC");
constexpr std::uint32_t kRearLeft = bitOf("RL");
constexpr std::uint32_t kRearRight = bitOf("RR");

// Channels that are not ours go to the nearest of ours: those of the front to the front side,
// the top ones to the channel below them, a mono or centre channel to the centre, a rear centre
// to both rear channels. Low-frequency channels are left out.
constexpr std::pair<std::string_view, std::uint32_t> kNearest[] = {
    {"MONO", kCentre},   {"FLC", kLeft},     {"FRC", kRight},     {"FLW", kLeft},
    {"FRW", kRight},     {"FLH", kLeft},     {"FRH", kRight},     {"FCH", kCentre},
    {"TC", kCentre},     {"TFL", kLeft},     {"TFR", kRight},     {"TFC", kCentre},
    {"TFLC", kLeft},     {"TFRC", kRight},   {"TRL", kRearLeft},  {"TRR", kRearRight},
    {"TSL", kRearLeft},  {"TSR", kRearRight}, {"RLC", kRearLeft}, {"RRC", kRearRight},
    {"BLC", kRearLeft},  {"BRC", kRearRight}, {"RC", kRearLeft | kRearRight},
    {"TRC", kRearLeft | kRearRight}, {"BC", kRearLeft | kRearRight},
};

// A device without positions (a "pro audio" profile) numbers its channels AUX0, AUX1, ...; a
// stream plays its channels into them in order, so the first two are taken as left and right.
std::uint32_t auxiliaryChannel(std::string_view played)
{
    constexpr std::string_view kPrefix = "AUX";
    if (!played.starts_with(kPrefix))
        return 0;
    const std::string_view digits = played.substr(kPrefix.size());
    unsigned index = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
        return 0;
    return index == 0 ? kLeft : index == 1 ? kRight : 0;
}

} // namespace

std::uint32_t captureChannelsFor(std::string_view played)
{
    if (const std::uint32_t own = bitOf(played))
        return own;
    for (const auto& [name, channels] : kNearest) {
        if (name == played)
            return channels;
    }
    return auxiliaryChannel(played);
}

std::uint32_t captureChannelsFor(std::string_view played, std::span<const std::string> streamChannels,
                                 MonoDownmix downmix)
{
    const bool mixedDown = played == "MONO" && streamChannels.size() > 1;
    if (mixedDown && downmix == MonoDownmix::average)
        return kLeft | kRight;
    return captureChannelsFor(played);
}

bool isOwnChannelPort(std::span<const std::string> streamChannels, std::span<const std::string> portChannels,
                      std::string_view portChannel)
{
    const auto hasPort = [&](const std::string& channel) {
        return std::find(portChannels.begin(), portChannels.end(), channel) != portChannels.end();
    };
    if (streamChannels.empty() || !std::all_of(streamChannels.begin(), streamChannels.end(), hasPort))
        return true;
    return std::find(streamChannels.begin(), streamChannels.end(), portChannel) != streamChannels.end();
}

} // namespace sonwick::platform::pipewire
