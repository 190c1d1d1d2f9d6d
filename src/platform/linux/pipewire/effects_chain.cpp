#include "platform/linux/pipewire/effects_chain.h"

#include <algorithm>
#include <string_view>

namespace sonwick::platform::pipewire {
namespace {

constexpr std::string_view kPlaybackStreamClass = "Stream/Output/Audio";
constexpr std::string_view kCaptureStreamClass = "Stream/Input/Audio";

bool isSink(const NodeFacts& node)
{
    return std::string_view(node.mediaClass).starts_with("Audio/Sink") || node.mediaClass == "Audio/Duplex";
}

// Whether sound that programs played reaches the node's inputs: through a link from a sink's
// monitor, or straight from a playback stream or a JACK client's output (an effects rack that
// other JACK programs play into).
bool takesInPlayedSound(std::uint32_t node, const GraphFacts& graph)
{
    for (const auto& [id, link] : graph.links) {
        if (link.inputNode != node)
            continue;
        const auto port = graph.ports.find(link.outputPort);
        const auto source = graph.nodes.find(link.outputNode);
        if ((port != graph.ports.end() && port->second.monitor) ||
            (source != graph.nodes.end() &&
             (source->second.mediaClass == kPlaybackStreamClass || source->second.mediaClass == kJackClientClass)))
            return true;
    }
    return false;
}

bool takesInAnything(std::uint32_t node, const GraphFacts& graph)
{
    return std::any_of(graph.links.begin(), graph.links.end(),
                       [node](const auto& entry) { return entry.second.inputNode == node; });
}

// A chain's capture side that is not linked yet may be about to take in played sound (a
// loopback of a sink's monitor is linked a moment after it appears): until it is linked, the
// chain is not taken for a program's own sound.
bool feedsTheChain(std::uint32_t member, const NodeFacts& facts, const GraphFacts& graph)
{
    if (isSink(facts))
        return true;
    if (facts.mediaClass == kCaptureStreamClass && !takesInAnything(member, graph))
        return true;
    return takesInPlayedSound(member, graph);
}

} // namespace

bool isRelayStream(std::uint32_t node, const GraphFacts& graph)
{
    const auto stream = graph.nodes.find(node);
    if (stream == graph.nodes.end())
        return false;
    if (takesInPlayedSound(node, graph))
        return true;
    const std::string& group = stream->second.linkGroup;
    if (group.empty())
        return false;
    for (const auto& [id, member] : graph.nodes) {
        if (id != node && member.linkGroup == group && feedsTheChain(id, member, graph))
            return true;
    }
    return false;
}

} // namespace sonwick::platform::pipewire
