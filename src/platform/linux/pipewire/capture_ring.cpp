/*
 * A lock-free ring of stereo float frames between one writer thread and one reader thread.
 * Positions are frame counts since the start that only grow, and each maps to the slot position %
 * capacity_. The writer calls noteQuantumStart before each quantum's writes and may ask
 * completesReaderBlock afterwards. The reader takes a packet, reads it and releases it before
 * taking again. A side queue of marks carries quantum times to the reader, and every packet ends
 * where the next mark begins.
 */
#include "platform/linux/pipewire/capture_ring.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace sonwick::platform::pipewire {
namespace {

// The writer runs on a real-time thread, so these fail the build rather than let an atomic fall
// back to a lock.
static_assert(std::atomic_ref<float>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Sample by sample, each store a relaxed atomic one; the source may be unaligned.
void storeSamples(float* destination, const unsigned char* source, std::size_t samples)
{
    for (std::size_t sample = 0; sample < samples; ++sample) {
        float value = 0.0f;
        // A null source, from writeSilence or from framesAfter on null, leaves the value at zero.
        if (source != nullptr)
            std::memcpy(&value, source + sample * sizeof(float), sizeof value);
        std::atomic_ref<float>(destination[sample]).store(value, std::memory_order_relaxed);
    }
}

// The destination is the reader's own packet buffer, so only the ring side needs atomic loads.
void loadSamples(float* destination, float* source, std::size_t samples)
{
    for (std::size_t sample = 0; sample < samples; ++sample)
        destination[sample] = std::atomic_ref<float>(source[sample]).load(std::memory_order_relaxed);
}

// Null stays null, so silence skipped past is still silence. For example, a count of 3 moves the
// pointer on by 24 bytes.
const unsigned char* framesAfter(const unsigned char* frames, std::uint32_t count)
{
    return frames != nullptr ? frames + std::size_t{count} * CaptureRing::kFrameBytes : nullptr;
}

} // namespace

std::unique_ptr<CaptureRing> CaptureRing::create(std::uint32_t capacityFrames)
{
    // Zero is refused because copyIn and copyOut take positions modulo capacity_.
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

// Whole seconds and the remainder are scaled apart, so frames * 10^9 never has to fit in 64 bits.
// For example, 72000 frames gives 1 s plus 24000 * 10^9 / 48000, which is 1.5 s, and 480 frames
// gives exactly kPause.
std::int64_t CaptureRing::nanosecondsOf(std::uint64_t frames)
{
    return static_cast<std::int64_t>(frames / kRate * 1'000'000'000 + frames % kRate * 1'000'000'000 / kRate);
}

void CaptureRing::noteQuantumStart(std::int64_t time, std::int64_t arrivalLag)
{
    const std::uint64_t position = write_.load(std::memory_order_relaxed);
    const std::uint64_t quantum = quantaNoted_.load(std::memory_order_relaxed) + 1;
    const bool first = !quantumSeen_;
    // The time at which this quantum would begin had nothing paused. For example, a last quantum
    // at 100 ms with 480 frames written since gives 110 ms, and a time below 120 ms lowers the
    // newest mark instead of adding one.
    const std::int64_t expected = lastQuantumTime_ + nanosecondsOf(position - lastQuantumPosition_);
    quantumSeen_ = true;
    lastQuantumTime_ = time;
    lastQuantumPosition_ = position;
    // Only the writer stores this value, so a load and a store need no compare-exchange.
    if (arrivalLag > longestArrivalLag_.load(std::memory_order_relaxed))
        longestArrivalLag_.store(arrivalLag, std::memory_order_release);
    if (!first && time < expected + kPause)
        lowerNewestMarkTime(position, time);
    else
        addMark(position, time, first ? std::nullopt : std::optional<std::int64_t>(expected), quantum, arrivalLag);
    // Counted only now, so that a reader that sees this quantum also sees the mark it lowered
    // or made.
    quantaNoted_.store(quantum, std::memory_order_release);
}

// A mark that finds the queue full is lost, and the next one puts the reader's timeline right.
void CaptureRing::addMark(std::uint64_t position, std::int64_t time, std::optional<std::int64_t> expected,
                          std::uint64_t quantum, std::int64_t arrivalLag)
{
    const std::uint64_t written = marksWritten_.load(std::memory_order_relaxed);
    // The counters only grow, so their unsigned difference is the number of marks queued even
    // after the index wraps.
    if (written - marksRead_.load(std::memory_order_acquire) == kMarkCapacity)
        return;
    Mark& mark = marks_[written % kMarkCapacity];
    mark.position = position;
    // Only time is atomic, because the writer may still lower it after publication. The other
    // fields are fixed before marksWritten_ is released.
    mark.time.store(time, std::memory_order_relaxed);
    mark.expected = expected;
    mark.quantum = quantum;
    mark.arrivalLag = arrivalLag;
    marksWritten_.store(written + 1, std::memory_order_release);
}

void CaptureRing::lowerNewestMarkTime(std::uint64_t position, std::int64_t time)
{
    const std::uint64_t written = marksWritten_.load(std::memory_order_relaxed);
    if (written == marksRead_.load(std::memory_order_acquire))
        return;
    Mark& mark = marks_[(written - 1) % kMarkCapacity];
    // For example, a mark at position 0 and 100 ms, followed by a quantum at position 480 and 105
    // ms, gives a bound of 95 ms and lowers the mark.
    const std::int64_t bound = time - nanosecondsOf(position - mark.position);
    if (bound < mark.time.load(std::memory_order_relaxed))
        mark.time.store(bound, std::memory_order_relaxed);
}

void CaptureRing::write(const void* frames, std::uint32_t frameCount)
{
    store(static_cast<const unsigned char*>(frames), frameCount);
}

void CaptureRing::writeSilence(std::uint32_t frameCount) { store(nullptr, frameCount); }

void CaptureRing::dropUnread() { dropOldestBefore(write_.load(std::memory_order_relaxed)); }

// The real-time thread: copies and atomics only.
void CaptureRing::store(const unsigned char* frames, std::uint32_t frameCount)
{
    std::uint64_t position = write_.load(std::memory_order_relaxed);
    // For example, a capacity of 960 and a write of 1500 frames skips the first 540 frames and
    // advances the position past them.
    if (frameCount > capacity_) {
        // Only the newest capacity_ frames can be kept; the others count as written and dropped.
        const std::uint32_t skipped = frameCount - capacity_;
        frames = framesAfter(frames, skipped);
        position += skipped;
        frameCount = capacity_;
    }
    const std::uint64_t end = position + frameCount;
    // read_ is moved past the slots about to be overwritten before copyIn touches them. A reader
    // that copied those slots then fails its compare-exchange and copies again.
    if (end > capacity_)
        dropOldestBefore(end - capacity_);
    copyIn(position, frames, frameCount);
    // This is a release store made after the copy, so a reader that acquires write_ sees the
    // samples.
    write_.store(end, std::memory_order_release);
    // For example, a last quantum at 1 s and 960 frames past its start gives 1.02 s. Before any
    // quantum this stays 0, which reads as none.
    if (quantumSeen_)
        writtenFramesEndAt_.store(lastQuantumTime_ + nanosecondsOf(end - lastQuantumPosition_),
                                  std::memory_order_release);
}

std::optional<std::int64_t> CaptureRing::writtenFramesEndAt() const
{
    const std::int64_t end = writtenFramesEndAt_.load(std::memory_order_acquire);
    return end == 0 ? std::nullopt : std::optional<std::int64_t>(end);
}

void CaptureRing::dropOldestBefore(std::uint64_t position)
{
    // read_ only moves forward. If the reader is already past position, nothing changes.
    std::uint64_t read = read_.load(std::memory_order_acquire);
    // A failed exchange means the reader took frames meanwhile: fewer, or none, need dropping.
    while (read < position &&
           !read_.compare_exchange_weak(read, position, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

void CaptureRing::copyIn(std::uint64_t position, const unsigned char* frames, std::uint32_t frameCount)
{
    // For example, a capacity of 1000, a position of 2900 and 250 frames put 100 frames in slots
    // 900 to 999 and the other 150 from slot 0.
    const auto start = static_cast<std::uint32_t>(position % capacity_);
    const std::uint32_t first = std::min(frameCount, capacity_ - start);
    storeSamples(samples_.get() + std::size_t{start} * kChannels, frames, std::size_t{first} * kChannels);
    storeSamples(samples_.get(), framesAfter(frames, first), std::size_t{frameCount - first} * kChannels);
}

void CaptureRing::copyOut(std::uint64_t position, std::uint32_t frameCount)
{
    const auto start = static_cast<std::uint32_t>(position % capacity_);
    const std::uint32_t first = std::min(frameCount, capacity_ - start);
    loadSamples(packetSamples_.get(), samples_.get() + std::size_t{start} * kChannels, std::size_t{first} * kChannels);
    loadSamples(packetSamples_.get() + std::size_t{first} * kChannels, samples_.get(),
                std::size_t{frameCount - first} * kChannels);
}

std::uint32_t CaptureRing::framesReady() const
{
    const std::uint64_t read = read_.load(std::memory_order_acquire);
    // read_ never passes write_, and read is loaded first, so the difference cannot wrap.
    return static_cast<std::uint32_t>(write_.load(std::memory_order_acquire) - read);
}

std::uint32_t CaptureRing::nextPacketFrames() const
{
    // A held or kept packet is what take would hand out again.
    if (holding_ || kept_)
        return packet_.frames;
    const std::uint64_t position = read_.load(std::memory_order_acquire);
    // For example, a read position of 1000, 700 frames ready and a mark at 1200 give 200 frames.
    std::uint64_t end = position + std::min(framesReady(), kPacketFrames);
    if (const std::optional<std::uint64_t> mark = nextMarkAfter(position))
        end = std::min(end, *mark);
    return static_cast<std::uint32_t>(end - position);
}

std::optional<std::int64_t> CaptureRing::takeMarkAtReadPosition()
{
    const std::uint64_t read = marksRead_.load(std::memory_order_relaxed);
    if (read == marksWritten_.load(std::memory_order_acquire))
        return std::nullopt;
    const Mark& mark = marks_[read % kMarkCapacity];
    // Frames dropped past a mark leave it behind the read position: it still tells when the
    // frames that follow it came, give or take what was dropped.
    if (mark.position > read_.load(std::memory_order_acquire))
        return std::nullopt;
    const std::int64_t time = mark.time.load(std::memory_order_relaxed);
    // Lowering can undo a pause. For example, an expected time of 110 ms and a mark time lowered
    // to 112 ms fall short of 120 ms, so the mark is consumed without a time.
    const bool pause = !mark.expected.has_value() || time >= *mark.expected + kPause;
    marksRead_.store(read + 1, std::memory_order_release);
    if (!pause)
        return std::nullopt;
    return time;
}

std::optional<std::int64_t> CaptureRing::unsettledMarkAtReadPosition(std::int64_t now) const
{
    const std::uint64_t read = marksRead_.load(std::memory_order_relaxed);
    if (read == marksWritten_.load(std::memory_order_acquire))
        return std::nullopt;
    const Mark& mark = marks_[read % kMarkCapacity];
    // Once a later quantum is noted, the mark can no longer be lowered, so it counts as settled.
    if (isFirstSound(mark) || mark.position > read_.load(std::memory_order_acquire) ||
        quantaNoted_.load(std::memory_order_acquire) > mark.quantum)
        return std::nullopt;
    const std::uint64_t written = write_.load(std::memory_order_acquire);
    // For example, a mark at 100 ms with 480 frames written since and no lag is overdue at 115 ms,
    // so a call at 108 ms returns 7 ms.
    const std::int64_t overdue =
        mark.time.load(std::memory_order_relaxed) + nanosecondsOf(written - mark.position) + mark.arrivalLag + kSettleGrace;
    if (now >= overdue)
        return std::nullopt;
    return overdue - now;
}

void CaptureRing::wakeReaderAtNextWrite()
{
    // A block end one frame past the current write makes any nonzero write complete the block.
    readerBlockEnd_.store(write_.load(std::memory_order_acquire) + 1, std::memory_order_release);
}

std::optional<std::uint64_t> CaptureRing::nextMarkAfter(std::uint64_t position) const
{
    const std::uint64_t written = marksWritten_.load(std::memory_order_acquire);
    // Marks are made at write positions that only grow, so the first one past position is the
    // nearest. A mark exactly at position starts the packet rather than cutting it to nothing.
    for (std::uint64_t index = marksRead_.load(std::memory_order_relaxed); index < written; ++index) {
        if (marks_[index % kMarkCapacity].position > position)
            return marks_[index % kMarkCapacity].position;
    }
    return std::nullopt;
}

void CaptureRing::noteSilenceTaken(std::uint32_t frames)
{
    // For example, 400 frames gathered plus 200 taken leaves 120 frames in the next block.
    gathered_ = (gathered_ + frames) % kPacketFrames;
    publishReaderBlockEnd();
}

// The capture loop's thread: the oldest frames are copied out, then claimed.
CaptureRing::TakeResult CaptureRing::take(Packet& packet)
{
    if (holding_)
        return TakeResult::outOfOrder;
    // A kept packet is handed out again without copying, because packetSamples_ still holds it.
    if (!kept_) {
        std::uint64_t position = read_.load(std::memory_order_acquire);
        std::uint32_t frames = 0;
        do {
            const std::uint64_t written = write_.load(std::memory_order_acquire);
            std::uint64_t end = std::min<std::uint64_t>(written, position + kPacketFrames);
            if (const std::optional<std::uint64_t> mark = nextMarkAfter(position))
                end = std::min(end, *mark);
            frames = static_cast<std::uint32_t>(end - position);
            if (frames == 0)
                return TakeResult::empty;
            copyOut(position, frames);
            // A failed exchange reloads position: the writer dropped frames while they were copied.
        } while (!read_.compare_exchange_strong(position, position + frames, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
        // When the compare-exchange succeeds, position is left as the packet's start. A start that
        // differs from where the last packet ended means frames were dropped in between.
        packet_ = Packet{packetSamples_.get(), frames, position != takenUpTo_, position};
        takenUpTo_ = position + frames;
        gathered_ = (gathered_ + frames) % kPacketFrames;
        publishReaderBlockEnd();
    }
    kept_ = false;
    holding_ = true;
    packet = packet_;
    return TakeResult::packet;
}

CaptureRing::ReleaseResult CaptureRing::release(std::uint32_t frames)
{
    if (!holding_)
        return ReleaseResult::outOfOrder;
    // Only the whole packet or nothing can be given back; a partial count is refused.
    if (frames != 0 && frames != packet_.frames)
        return ReleaseResult::wrongSize;
    holding_ = false;
    kept_ = frames == 0;
    return ReleaseResult::released;
}

void CaptureRing::clear()
{
    const std::uint64_t written = write_.load(std::memory_order_acquire);
    dropOldestBefore(written);
    // Setting takenUpTo_ to the drop point keeps the next packet from being flagged as a
    // discontinuity.
    takenUpTo_ = written;
    kept_ = false;
    publishReaderBlockEnd();
}

void CaptureRing::startReaderBlock()
{
    gathered_ = 0;
    publishReaderBlockEnd();
}

// Frames dropped after the reader's last packet make the block end later than published: the
// writer then wakes the reader early, and the reader's next packet puts the end right again.
void CaptureRing::publishReaderBlockEnd()
{
    // For example, takenUpTo_ 1000 and gathered_ 120 publish a block end of 1360.
    readerBlockEnd_.store(takenUpTo_ + (kPacketFrames - gathered_), std::memory_order_release);
}

bool CaptureRing::completesReaderBlock()
{
    const std::uint64_t blockEnd = readerBlockEnd_.load(std::memory_order_acquire);
    // Comparing with reportedBlockEnd_ keeps a block from being reported twice.
    if (write_.load(std::memory_order_relaxed) < blockEnd || blockEnd == reportedBlockEnd_)
        return false;
    // The reader could not take the frames after a mark that this quantum made before the next
    // quantum settles its time: the next write wakes it instead, or the flush timer.
    const std::uint64_t marks = marksWritten_.load(std::memory_order_relaxed);
    if (marks != marksRead_.load(std::memory_order_acquire)) {
        const Mark& newest = marks_[(marks - 1) % kMarkCapacity];
        // A mark made by the current quantum is still unsettled, so the reader would take nothing
        // yet.
        if (!isFirstSound(newest) && newest.quantum == quantaNoted_.load(std::memory_order_relaxed))
            return false;
    }
    reportedBlockEnd_ = blockEnd;
    return true;
}

std::uint32_t CaptureRing::framesShortOfReaderBlock() const
{
    const std::uint64_t blockEnd = readerBlockEnd_.load(std::memory_order_acquire);
    const std::uint64_t written = write_.load(std::memory_order_relaxed);
    // For example, a block end of 1360 with 1300 frames written gives 60. Once the block is
    // reached or passed, the result is 0.
    return written < blockEnd ? static_cast<std::uint32_t>(blockEnd - written) : 0;
}

} // namespace sonwick::platform::pipewire
