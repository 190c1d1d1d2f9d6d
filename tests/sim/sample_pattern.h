#pragma once
// The sample values that the simulated audio service delivers, shared with the tests that
// predict the tool's output from a script.
#include <cstdint>

namespace sonwick::sim {

// The bits of sample `index`, counting every sample of every packet the service delivers
// (silent packets included, whose data must never reach the output). The values range over
// all 32 bits, so NaN payloads, denormals and negative zeros occur: a copy that is not bit for
// bit shows in the output.
constexpr std::uint32_t patternSample(std::uint64_t index)
{
    return static_cast<std::uint32_t>(index * 2654435761u) ^ 0x9e3779b9u;
}

} // namespace sonwick::sim
