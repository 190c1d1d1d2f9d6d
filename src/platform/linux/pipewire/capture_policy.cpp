#include "platform/linux/pipewire/capture_policy.h"

#include <algorithm>

namespace sonwick::platform::pipewire {
namespace {

bool isTiedToTree(const StreamOwner& owner, const LoopbackTarget& target, const ProcessTable& processes)
{
    return owner.candidates.size() == 1 && isInProcessTree(processes, owner.candidates.front(), target.processId);
}

bool mayComeFromTree(const StreamOwner& owner, const LoopbackTarget& target, const ProcessTable& processes)
{
    const auto inTree = [&](std::uint32_t pid) { return isInProcessTree(processes, pid, target.processId); };
    return std::any_of(owner.candidates.begin(), owner.candidates.end(), inTree) ||
           (owner.relayingProcess && inTree(*owner.relayingProcess));
}

} // namespace

// Each mode errs on the side of leaving a stream out: what the tree did not surely play is not
// taken from it, and what it may have played is not taken from the rest.
bool isCaptured(const LoopbackTarget& target, const StreamFacts& stream, const ProcessTable& processes)
{
    // What a relay carries is already captured, or left out, at the streams that played into it.
    if (stream.relay)
        return false;
    if (target.includeTree)
        return isTiedToTree(stream.owner, target, processes);
    return !mayComeFromTree(stream.owner, target, processes);
}

} // namespace sonwick::platform::pipewire
