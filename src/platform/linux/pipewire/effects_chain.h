#pragma once
#include <cstdint>

#include "platform/linux/pipewire/graph_facts.h"

namespace sonwick::platform::pipewire {

// Whether a playback stream (or a JACK client) only carries on what other streams played into
// the graph: the playback side of a loopback, a filter chain, an echo canceller or an effects
// app, whose other side is a sink that programs play into, or takes in what was played (from a
// sink's monitor, or from playback streams and JACK clients' outputs). Such a stream is no program's own sound; the streams that feed it
// are judged by their own processes. A chain whose capture side is not linked yet counts as
// one until it is.
bool isRelayStream(std::uint32_t node, const GraphFacts& graph);

} // namespace sonwick::platform::pipewire
