#include "platform/linux/pipewire/capture_ring.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace sonwick::platform::pipewire {
namespace {

// A writer that finds the reader busy this many times in a row gives up on this write.
constexpr int kMakeRoomAttempts = 4;

void copyFrames(float* destination, const void* source, std::uint32_t frames)
{
    if (source != nullptr)
        std::memcpy(destination, source, std::size_t{frames} * CaptureRing::kFrameBytes);
    else
        std::fill_n(destination, std::size_t{frames} * CaptureRing::kChannels, 0.0f);
}

const void* advanceFrames(const void* frames, std::uint32_t count)
{
    if (frames == nullptr)
        return nullptr;
    return static_cast<const unsigned char*>(frames) + std::size_t{count} * CaptureRing::kFrameBytes;
}

} // namespace

std::unique_ptr<CaptureRing> CaptureRing::create(std::uint32_t capacityFrames)
{
    if (capacityFrames == 0)
        return nullptr;
    std::unique_ptr<float[]> samples(new (std::nothrow) float[std::size_t{capacityFrames} * kChannels]);
    std::unique_ptr<float[]> packetSamples(new (std::nothrow) float[std::size_t{kPacketFrames} * kChannels]);
    if (samples == nullptr || packetSamples == nullptr)
        return nullptr;
    return std::unique_ptr<CaptureRing>(
        new (std::nothrow) CaptureRing(capacityFrames, std::move(samples), std::move(packetSamples)));
}

CaptureRing::CaptureRing(std::uint32_t capacity, std::unique_ptr<float[]> samples,
                         std::unique_ptr<float[]> packetSamples)
    : capacity_(capacity), samples_(std::move(samples)), packetSamples_(std::move(packetSamples))
{
}

void CaptureRing::write(const void* frames, std::uint32_t frameCount) { store(frames, frameCount); }

void CaptureRing::writeSilence(std::uint32_t frameCount) { store(nullptr, frameCount); }

// Runs on the real-time thread: plain copies and atomics only.
void CaptureRing::store(const void* frames, std::uint32_t frameCount)
{
    if (frameCount > capacity_) {
        // Only the newest capacity_ frames can be kept: the rest is the oldest, dropped at once.
        frames = advanceFrames(frames, frameCount - capacity_);
        frameCount = capacity_;
        dropped_.store(true, std::memory_order_release);
    }
    if (frameCount == 0)
        return;
    const std::uint64_t position = write_.load(std::memory_order_relaxed);
    if (!makeRoom(position, frameCount)) {
        dropped_.store(true, std::memory_order_release);
        return;
    }
    copyIn(position, frames, frameCount);
    write_.store(position + frameCount, std::memory_order_release);
}

// Frees room for frameCount frames by dropping the oldest; false when the reader is copying
// those very frames out and they cannot be dropped now.
bool CaptureRing::makeRoom(std::uint64_t writePosition, std::uint32_t frameCount)
{
    std::uint64_t readState = read_.load(std::memory_order_acquire);
    for (int attempt = 0; attempt < kMakeRoomAttempts; ++attempt) {
        const std::uint64_t used = writePosition - positionOf(readState);
        const std::uint64_t room = capacity_ - used;
        if (frameCount <= room)
            return true;
        if ((readState & kTakingBit) != 0)
            return false;
        const std::uint64_t dropTo = positionOf(readState) + (frameCount - room);
        // A failed exchange reloads readState: the reader took frames or began to.
        if (read_.compare_exchange_weak(readState, readStateAt(dropTo), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
            dropped_.store(true, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void CaptureRing::copyIn(std::uint64_t position, const void* frames, std::uint32_t frameCount)
{
    const auto start = static_cast<std::uint32_t>(position % capacity_);
    const std::uint32_t first = std::min(frameCount, capacity_ - start);
    copyFrames(samples_.get() + std::size_t{start} * kChannels, frames, first);
    copyFrames(samples_.get(), advanceFrames(frames, first), frameCount - first);
}

void CaptureRing::copyOut(std::uint64_t position, std::uint32_t frameCount)
{
    const auto start = static_cast<std::uint32_t>(position % capacity_);
    const std::uint32_t first = std::min(frameCount, capacity_ - start);
    copyFrames(packetSamples_.get(), samples_.get() + std::size_t{start} * kChannels, first);
    copyFrames(packetSamples_.get() + std::size_t{first} * kChannels, samples_.get(), frameCount - first);
}

std::uint32_t CaptureRing::framesReady() const
{
    const std::uint64_t written = write_.load(std::memory_order_acquire);
    return static_cast<std::uint32_t>(written - positionOf(read_.load(std::memory_order_acquire)));
}

std::uint32_t CaptureRing::nextPacketFrames() const
{
    if (holding_ || kept_)
        return packet_.frames;
    return std::min(framesReady(), kPacketFrames);
}

// Marks the oldest frames as being copied out, so that the writer leaves them alone; returns
// their position.
std::uint64_t CaptureRing::beginTaking()
{
    std::uint64_t readState = read_.load(std::memory_order_acquire);
    while (!read_.compare_exchange_weak(readState, readState | kTakingBit, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
    }
    return positionOf(readState);
}

CaptureRing::TakeResult CaptureRing::take(Packet& packet)
{
    if (holding_)
        return TakeResult::outOfOrder;
    if (kept_) {
        kept_ = false;
        holding_ = true;
        packet = packet_;
        return TakeResult::packet;
    }
    const std::uint64_t position = beginTaking();
    const std::uint64_t written = write_.load(std::memory_order_acquire);
    const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(written - position, kPacketFrames));
    copyOut(position, frames);
    read_.store(readStateAt(position + frames), std::memory_order_release);
    if (frames == 0)
        return TakeResult::empty;

    packet_ = Packet{packetSamples_.get(), frames, dropped_.exchange(false, std::memory_order_acq_rel), position};
    holding_ = true;
    packet = packet_;
    return TakeResult::packet;
}

CaptureRing::ReleaseResult CaptureRing::release(std::uint32_t frames)
{
    if (!holding_)
        return ReleaseResult::outOfOrder;
    if (frames != 0 && frames != packet_.frames)
        return ReleaseResult::wrongSize;
    holding_ = false;
    kept_ = frames == 0;
    return ReleaseResult::released;
}

void CaptureRing::clear()
{
    beginTaking();
    read_.store(readStateAt(write_.load(std::memory_order_acquire)), std::memory_order_release);
    kept_ = false;
}

} // namespace sonwick::platform::pipewire
