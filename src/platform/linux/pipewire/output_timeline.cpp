#include "platform/linux/pipewire/output_timeline.h"

namespace sonwick::platform::pipewire {

std::uint64_t OutputTimeline::framesAt(std::int64_t time) const
{
    if (time <= origin_)
        return 0;
    const auto elapsed = static_cast<std::uint64_t>(time - origin_);
    // Whole seconds apart, so that the product cannot overflow in any capture's lifetime.
    constexpr std::uint64_t kSecond = 1'000'000'000;
    return elapsed / kSecond * kRate + elapsed % kSecond * kRate / kSecond;
}

std::uint64_t OutputTimeline::silenceBefore(std::int64_t arrival) const
{
    const std::uint64_t due = framesAt(arrival);
    return due > position_ ? due - position_ : 0;
}

std::uint64_t OutputTimeline::silenceWhileIdle(std::int64_t now, std::optional<std::int64_t> soundEndsAt) const
{
    if (soundEndsAt.has_value() && now - kIdleMarginNanoseconds < *soundEndsAt)
        return 0;
    const std::uint64_t due = framesAt(now - kIdleMarginNanoseconds);
    if (due <= position_)
        return 0;
    // Up to the last block boundary of the output before then.
    const std::uint64_t end = due - due % kBlockFrames;
    return end > position_ ? end - position_ : 0;
}

void OutputTimeline::loopWroteBursts(std::uint32_t bursts)
{
    if (bursts == 0)
        return;
    position_ -= position_ % kBlockFrames;
    position_ += std::uint64_t{bursts} * kBurstFrames;
}

} // namespace sonwick::platform::pipewire
