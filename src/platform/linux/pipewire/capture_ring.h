#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace sonwick::platform::pipewire {

// Captured sound on its way from PipeWire's real-time thread, which writes each quantum in,
// to the capture loop's thread, which takes it out in packets. One writer and one reader, no
// lock; the writer never waits, allocates or calls the system.
//
// A full ring makes room by dropping its oldest frames: the writer moves the read position on.
// The reader therefore copies a packet out first and claims it after, by moving the read
// position from where it was when it began; when the writer has moved it meanwhile, the copy
// may hold overwritten frames, and the reader starts again from the oldest frames left. The
// samples themselves are read and written as relaxed atomics, so that such a copy is not a
// data race: plain loads and stores on this hardware.
//
// A packet is at most kPacketFrames frames (10 ms, the period of Windows' audio engine).
//
// The reader gathers what it takes into blocks of kPacketFrames frames, and needs waking only
// when the frames written complete the block it is gathering: the ring follows how far it has
// got, so that the writer can tell, and a reader whose period is 10 ms is woken at most about
// once every 10 ms, whatever the size of the writes.
class CaptureRing {
public:
    static constexpr std::uint32_t kChannels = 2;
    static constexpr std::uint32_t kFrameBytes = kChannels * sizeof(float);
    static constexpr std::uint32_t kPacketFrames = 480;
    static constexpr std::uint32_t kRate = 48000;

    // Null when the memory cannot be had. capacityFrames must not be 0.
    static std::unique_ptr<CaptureRing> create(std::uint32_t capacityFrames);

    std::uint32_t capacityFrames() const { return capacity_; }

    // The writer, before the frames of each quantum: when the graph's cycle that brought them
    // began, in nanoseconds of the monotonic clock. The first frames, and those that follow a
    // pause (no frames for longer than the frames before took to play, by kPause), are marked
    // with that time, so that the reader can put them at their place.
    //
    // A process call that runs late reads the time of the cycle after its own, and the call
    // that catches up reads the same time again: the times of later quanta, less the frames
    // since, bound the mark's time from above, and lower it while the reader has not taken it.
    // What looked like a pause then turns out to be none.
    //
    // arrivalLag is how long after that time the quantum's frames reach us: none for a node
    // processed in the cycle that brings them, a quantum for an asynchronous node, which reads
    // what the cycle before brought, so that the next quantum comes that much later as well.
    void noteQuantumStart(std::int64_t time, std::int64_t arrivalLag = 0);
    static constexpr std::int64_t kPause = 10'000'000;
    // When the frames written so far would have finished playing, counted from the time of the
    // quantum they came in; none before the first quantum's time. Sound still flows while this
    // is recent, however far the graph's clock has drifted from the monotonic one.
    std::optional<std::int64_t> writtenFramesEndAt() const;
    // The longest that frames have taken to reach us after their time, over the capture: time
    // since then may still bring sound that has not reached us.
    std::int64_t longestArrivalLag() const { return longestArrivalLag_.load(std::memory_order_acquire); }

    // The writer. frames holds frameCount interleaved stereo float frames; silence writes zeros.
    void write(const void* frames, std::uint32_t frameCount);
    void writeSilence(std::uint32_t frameCount);
    // The writer: frames written since the start, dropped or not.
    std::uint64_t framesWritten() const { return write_.load(std::memory_order_relaxed); }
    // Drops every frame written so far that the reader has not taken yet, as a full ring drops
    // its oldest: the reader sees a discontinuity, no failure.
    void dropUnread();

    // The reader.
    struct Packet {
        float* samples = nullptr;
        std::uint32_t frames = 0;
        bool discontinuity = false; // frames were dropped between the previous packet and this one
        std::uint64_t position = 0; // frames written before this packet's first, dropped or not
    };
    enum class TakeResult { packet, empty, outOfOrder };
    enum class ReleaseResult { released, outOfOrder, wrongSize };

    // The time of the frames that the next take begins with, when they follow a pause or are
    // the first; each mark is given once. A packet never runs past a mark: the frames after it
    // begin the next one.
    std::optional<std::int64_t> takeMarkAtReadPosition();
    // A mark's time is not known for sure until the writer has noted the next quantum, which
    // lowers it if the marked one was read late, or until that quantum is overdue (the sound
    // stopped, or the graph stalled). While the mark at the read position is not settled, this
    // gives how long it may take at most: the reader then takes nothing, and asks to be woken
    // by the next write (wakeReaderAtNextWrite) or after that time.
    //
    // The capture's first sound is not held back: a caller that starts the capture wants it at
    // once. Should its quantum have been read late, the output has it one quantum late, and the
    // next pause puts the output's time right again.
    std::optional<std::int64_t> unsettledMarkAtReadPosition(std::int64_t now) const;
    static constexpr std::int64_t kSettleGrace = 5'000'000;
    void wakeReaderAtNextWrite();
    // The reader handed out frames of silence of its own: they count toward its block.
    void noteSilenceTaken(std::uint32_t frames);

    // The frame count of the packet that take would give now.
    std::uint32_t nextPacketFrames() const;
    // Frames written and not yet taken.
    std::uint32_t framesReady() const;
    // The next packet, readable until released; a second take before the release is refused.
    TakeResult take(Packet& packet);
    // Gives the taken packet back whole, or, with 0 frames, keeps it for the next take.
    ReleaseResult release(std::uint32_t frames);
    bool holdingPacket() const { return holding_; }
    // Drops every frame written so far.
    void clear();
    // The reader let go of the block it was gathering: its next block begins with the next
    // frame it takes.
    void startReaderBlock();

    // The writer, after a write: true, once for each block, when the frames written so far
    // complete the block the reader is gathering (or would, had none been dropped).
    bool completesReaderBlock();
    // The writer: the frames still to be written before the reader's block is complete.
    std::uint32_t framesShortOfReaderBlock() const;

    CaptureRing(const CaptureRing&) = delete;
    CaptureRing& operator=(const CaptureRing&) = delete;

private:
    CaptureRing(std::uint32_t capacity, std::unique_ptr<float[]> samples, std::unique_ptr<float[]> packetSamples);

    void store(const unsigned char* frames, std::uint32_t frameCount);
    void dropOldestBefore(std::uint64_t position);
    void copyIn(std::uint64_t position, const unsigned char* frames, std::uint32_t frameCount);
    void copyOut(std::uint64_t position, std::uint32_t frameCount);

    const std::uint32_t capacity_;
    const std::unique_ptr<float[]> samples_;       // capacity_ frames
    const std::unique_ptr<float[]> packetSamples_; // kPacketFrames frames: the packet the reader holds
    std::atomic<std::uint64_t> write_{0};          // moved by the writer only
    std::atomic<std::uint64_t> read_{0};           // moved by both: past what is taken or dropped

    void publishReaderBlockEnd();
    // Where the next mark after position lies, or none.
    std::optional<std::uint64_t> nextMarkAfter(std::uint64_t position) const;

    struct Mark {
        std::uint64_t position = 0;
        std::atomic<std::int64_t> time{0}; // lowered by the writer as later quanta tell
        // When the frames before would have been followed without a pause; none for the first.
        std::optional<std::int64_t> expected;
        std::uint64_t quantum = 0; // the count of quanta noted, the marked one included
        std::int64_t arrivalLag = 0; // of the marked quantum, so of the next one too
    };
    static std::int64_t nanosecondsOf(std::uint64_t frames);
    static bool isFirstSound(const Mark& mark) { return !mark.expected.has_value(); }
    // The newest mark not yet taken, lowered to what the quantum beginning at position at the
    // given time tells of it.
    void lowerNewestMarkTime(std::uint64_t position, std::int64_t time);
    void addMark(std::uint64_t position, std::int64_t time, std::optional<std::int64_t> expected,
                 std::uint64_t quantum, std::int64_t arrivalLag);
    // Marks from the writer to the reader, oldest first; one that finds the queue full is lost,
    // and the next one puts the reader's timeline right again.
    static constexpr std::uint32_t kMarkCapacity = 32;
    std::array<Mark, kMarkCapacity> marks_{};
    std::atomic<std::uint64_t> marksWritten_{0}; // moved by the writer
    std::atomic<std::uint64_t> marksRead_{0};    // moved by the reader
    std::atomic<std::uint64_t> quantaNoted_{0};  // moved by the writer
    // The writer's own: when its last quantum began, and where.
    std::int64_t lastQuantumTime_ = 0;
    std::uint64_t lastQuantumPosition_ = 0;
    bool quantumSeen_ = false;
    std::atomic<std::int64_t> writtenFramesEndAt_{0}; // published by the writer; 0 for none
    std::atomic<std::int64_t> longestArrivalLag_{0};  // moved by the writer

    // Where the reader's block ends: the write position that completes it. Moved by the reader.
    std::atomic<std::uint64_t> readerBlockEnd_{kPacketFrames};
    // The writer's own: the block end it last reported.
    std::uint64_t reportedBlockEnd_ = 0;

    // The reader's own state.
    Packet packet_;
    std::uint64_t takenUpTo_ = 0;
    std::uint32_t gathered_ = 0; // frames of the reader's current block taken so far
    bool holding_ = false;
    bool kept_ = false;
};

} // namespace sonwick::platform::pipewire
