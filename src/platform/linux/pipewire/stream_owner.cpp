#include "platform/linux/pipewire/stream_owner.h"

#include <algorithm>
#include <string_view>

namespace sonwick::platform::pipewire {
namespace {

constexpr std::string_view kPulseServerApi = "pipewire-pulse";

// Evidence against a process is a fact that is known and differs; what cannot be read says
// nothing either way.
bool contradicts(const std::string& claimed, const std::optional<std::string>& known)
{
    return !claimed.empty() && known && *known != claimed;
}

bool couldBeTheClaimant(const ClientFacts& client, const ProcessFacts& process)
{
    // On the host pid 2 is kthreadd, and a sandbox's second process sees itself as 2 too.
    if (process.kernelThread)
        return false;
    return !contradicts(client.binary, process.executable) && !contradicts(client.portalAppId, process.flatpakAppId);
}

// The processes that could have written the client's application.process.id: a pid in the
// program's own namespace, so every process that sees itself by that number, less those the
// rest of what the client says rules out.
std::vector<std::uint32_t> claimants(const ClientFacts& client, const ProcessTable& processes)
{
    std::vector<std::uint32_t> candidates;
    if (!client.claimedPid)
        return candidates;
    for (const ProcessFacts& process : processes.processesSeeingThemselvesAs(*client.claimedPid)) {
        if (couldBeTheClaimant(client, process))
            candidates.push_back(process.pid);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

} // namespace

// A native client's socket peer is the program itself, and the daemon's word on it cannot be
// forged, so what the client claims is not needed. The PulseAudio server's clients all have
// the server as their peer: for them the claim, checked against /proc, is all there is. So it
// is for every client when the daemon's pids are not ours to look up: a program of our own
// sandbox then claims the pid that we see too.
StreamOwner ownerOf(const ClientFacts& client, const ProcessTable& processes, PeerPids peerPids)
{
    StreamOwner owner;
    const bool peerIsOurs = peerPids == PeerPids::ours;
    if (client.api == kPulseServerApi) {
        if (peerIsOurs)
            owner.relayingProcess = client.securityPid;
        owner.candidates = claimants(client, processes);
    } else if (client.securityPid && peerIsOurs) {
        owner.candidates.push_back(*client.securityPid);
    } else {
        owner.candidates = claimants(client, processes);
    }
    return owner;
}

} // namespace sonwick::platform::pipewire
