#include "platform/linux/pipewire/channel_map.h"

#include <utility>

namespace sonwick::platform::pipewire {
namespace {

enum class Side { left, right, both, neither };

// A mono stream and the centre of a surround one are heard on both sides, where a stereo
// down-mix puts them (here at full level); the low-frequency channel is left out, as a stereo
// down-mix leaves it out; the other surround channels go to their side.
Side sideOf(std::string_view channel)
{
    static constexpr std::pair<std::string_view, Side> kSides[] = {
        {"FL", Side::left},  {"FR", Side::right}, {"MONO", Side::both}, {"FC", Side::both},
        {"RC", Side::both},  {"RL", Side::left},  {"RR", Side::right},  {"SL", Side::left},
        {"SR", Side::right}, {"FLC", Side::left}, {"FRC", Side::right},
    };
    for (const auto& [name, side] : kSides) {
        if (name == channel)
            return side;
    }
    return Side::neither;
}

} // namespace

bool channelFeeds(std::string_view played, std::string_view captured)
{
    const Side side = sideOf(played);
    if (side == Side::both)
        return captured == "FL" || captured == "FR";
    return (side == Side::left && captured == "FL") || (side == Side::right && captured == "FR");
}

} // namespace sonwick::platform::pipewire
