#pragma once
#include <cstdint>

#include "platform/linux/pipewire/process_table.h"
#include "platform/linux/pipewire/stream_owner.h"

namespace sonwick::platform::pipewire {

struct LoopbackTarget {
    std::uint32_t processId = 0;
    bool includeTree = true; // false: every process but the tree
};

// What decides whether one playback stream is captured.
struct StreamFacts {
    StreamOwner owner;
    // The stream only carries on what other streams played into the graph (the playback side
    // of a loopback, filter chain or echo canceller): those streams are judged on their own.
    bool relay = false;
};

// Whether the stream's output is linked into the capture. An include capture takes a stream
// only when it is tied to one process of the tree; an exclude capture leaves out a stream that
// any process of the tree may have played.
bool isCaptured(const LoopbackTarget& target, const StreamFacts& stream, const ProcessTable& processes);

} // namespace sonwick::platform::pipewire
