#pragma once
#include <cstdint>
#include <optional>

namespace sonwick::platform::pipewire {

// Where the capture loop's output stands against the clock since the capture started, so that
// what the audio service hands out keeps the output in time: the loop writes every frame it is
// handed, in order, and its own silence only after waiting in vain. Sound that comes after a
// pause is preceded by the silence of the pause, and while nothing comes, silence is handed out
// as time passes: a reader can then take the output's length for a clock.
//
// Times are nanoseconds of the monotonic clock, PipeWire's own.
class OutputTimeline {
public:
    static constexpr std::uint32_t kRate = 48000;
    static constexpr std::uint32_t kBlockFrames = 480;
    // The frames of one silence burst of the capture loop, written after it waited 500 ms.
    static constexpr std::uint32_t kBurstFrames = 50 * kBlockFrames;
    // While nothing comes, silence is handed out only up to this long before now, so that sound
    // that is arriving meanwhile does not find the output ahead of it.
    static constexpr std::int64_t kIdleMarginNanoseconds = 30'000'000;

    explicit OutputTimeline(std::int64_t origin) : origin_(origin) {}

    // The silence owed before sound whose first frame arrived at the given time: what puts it
    // at its place; none when the output is there already.
    std::uint64_t silenceBefore(std::int64_t arrival) const;
    // The silence owed while nothing comes, up to the given time (now, less how late sound may
    // still reach us): whole blocks of the output, up to the idle margin before it. None while
    // the last frames that came (ending at soundEndsAt, none if nothing came) are within the
    // margin: sound still flows then, and a graph whose clock runs slower than the monotonic one
    // would otherwise find silence put into its sound, a block at a time. Such drift is made up
    // in the next pause instead.
    std::uint64_t silenceWhileIdle(std::int64_t now, std::optional<std::int64_t> soundEndsAt) const;

    // Frames the loop was handed, sound or silence.
    void handedOut(std::uint64_t frames) { position_ += frames; }
    // The loop waited in vain and wrote bursts of silence of its own: it dropped the frames of
    // its partly filled block first.
    void loopWroteBursts(std::uint32_t bursts);

    // Frames of output so far.
    std::uint64_t position() const { return position_; }

private:
    std::uint64_t framesAt(std::int64_t time) const;

    const std::int64_t origin_;
    std::uint64_t position_ = 0;
};

} // namespace sonwick::platform::pipewire
