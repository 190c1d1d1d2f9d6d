#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace sonwick::platform::pipewire {

// What the daemon's registry says of the graph's audio objects, by global id: the facts that
// the decisions about streams read, kept up to date by the graph linker.
// A JACK client's node (pipewire-jack) has no media.class of its own: it is noted with this one.
// Its output ports carry what the program plays, its input ports what it takes in.
inline constexpr const char* kJackClientClass = "JACK/Client";

struct NodeFacts {
    std::string mediaClass;
    std::string linkGroup; // node.link-group: the nodes of one loopback, filter chain or echo canceller
};

struct PortFacts {
    std::uint32_t node = 0;
    bool output = false;
    bool monitor = false; // a sink's monitor: what is played into the sink
    std::string channel; // audio.channel; empty for a JACK client's audio port, which has none
    std::uint32_t index = 0; // port.id: its place among the node's ports on its side
};

struct LinkFacts {
    std::uint32_t outputNode = 0;
    std::uint32_t outputPort = 0;
    std::uint32_t inputNode = 0;
    std::uint32_t inputPort = 0;
};

struct GraphFacts {
    std::map<std::uint32_t, NodeFacts> nodes;
    std::map<std::uint32_t, PortFacts> ports;
    std::map<std::uint32_t, LinkFacts> links;
};

} // namespace sonwick::platform::pipewire
