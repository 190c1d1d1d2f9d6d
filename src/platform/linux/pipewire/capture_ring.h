#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

namespace sonwick::platform::pipewire {

// Captured sound on its way from PipeWire's real-time thread, which writes each quantum in,
// to the capture loop's thread, which takes it out in packets. One writer and one reader,
// no lock: the writer never waits, allocates or calls the system.
//
// When the reader falls behind and the ring is full, the writer drops the oldest frames to
// make room and flags the next packet as discontinuous. The one exception is the instant in
// which the reader is copying the oldest frames out: the writer cannot take them from under
// it, so it drops what it was writing instead.
//
// A packet is at most kPacketFrames frames (10 ms, the period of Windows' audio engine). Taking
// one copies it out of the ring, so that the writer can go on while the reader holds it.
class CaptureRing {
public:
    static constexpr std::uint32_t kChannels = 2;
    static constexpr std::uint32_t kFrameBytes = kChannels * sizeof(float);
    static constexpr std::uint32_t kPacketFrames = 480;

    // Null when the memory cannot be had. capacityFrames must not be 0.
    static std::unique_ptr<CaptureRing> create(std::uint32_t capacityFrames);

    std::uint32_t capacityFrames() const { return capacity_; }

    // The writer. frames holds frameCount interleaved stereo float frames; silence writes zeros.
    void write(const void* frames, std::uint32_t frameCount);
    void writeSilence(std::uint32_t frameCount);

    // The reader.
    struct Packet {
        float* samples = nullptr;
        std::uint32_t frames = 0;
        bool discontinuity = false; // frames were dropped since the previous packet
        std::uint64_t position = 0; // frames captured before this packet's first, dropped or not
    };
    enum class TakeResult { packet, empty, outOfOrder };
    enum class ReleaseResult { released, outOfOrder, wrongSize };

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

    CaptureRing(const CaptureRing&) = delete;
    CaptureRing& operator=(const CaptureRing&) = delete;

private:
    CaptureRing(std::uint32_t capacity, std::unique_ptr<float[]> samples, std::unique_ptr<float[]> packetSamples);

    // The read position is shared: the reader advances it past what it takes, the writer past
    // what it drops. Its lowest bit is set while the reader copies frames out.
    static constexpr std::uint64_t kTakingBit = 1;
    static std::uint64_t readStateAt(std::uint64_t position) { return position << 1; }
    static std::uint64_t positionOf(std::uint64_t readState) { return readState >> 1; }

    void store(const void* frames, std::uint32_t frameCount);
    bool makeRoom(std::uint64_t writePosition, std::uint32_t frameCount);
    void copyIn(std::uint64_t position, const void* frames, std::uint32_t frameCount);
    void copyOut(std::uint64_t position, std::uint32_t frameCount);
    std::uint64_t beginTaking();

    const std::uint32_t capacity_;
    const std::unique_ptr<float[]> samples_;       // capacity_ frames
    const std::unique_ptr<float[]> packetSamples_; // kPacketFrames frames: the packet the reader holds
    std::atomic<std::uint64_t> write_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<bool> dropped_{false};

    // The reader's own state.
    Packet packet_;
    bool holding_ = false;
    bool kept_ = false;
};

} // namespace sonwick::platform::pipewire
