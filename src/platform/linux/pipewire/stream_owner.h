#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pipewire/process_table.h"

namespace sonwick::platform::pipewire {

// What a PipeWire client's properties say about the program behind it.
struct ClientFacts {
    // pipewire.sec.pid: set by the daemon from the socket's peer credentials, a pid of the
    // daemon's namespace that no client can change.
    std::optional<std::uint32_t> securityPid;
    // application.process.id: what the program says of itself, a pid of its own namespace.
    std::optional<std::uint32_t> claimedPid;
    std::string api;         // client.api: "pipewire-pulse" for the clients of the PulseAudio server
    std::string binary;      // application.process.binary
    std::string portalAppId; // pipewire.access.portal.app_id
};

// The processes that may have played a client's streams.
struct StreamOwner {
    // One when the stream is tied to one process; none or several when it is not.
    std::vector<std::uint32_t> candidates;
    // The process at the other end of the PipeWire socket when it speaks for another program
    // (the PulseAudio server), which has a hand in the stream all the same.
    std::optional<std::uint32_t> relayingProcess;
};

// Whether the pids that the daemon takes from its sockets are pids of the processes table: they
// are when the tool runs in the daemon's pid namespace (on the host, as the daemon does), not
// when it runs in a sandbox of its own.
enum class PeerPids { ours, foreign };

StreamOwner ownerOf(const ClientFacts& client, const ProcessTable& processes, PeerPids peerPids);

} // namespace sonwick::platform::pipewire
