#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/linux/pipewire/capture_ring.h"
#include "platform/linux/pipewire/channel_map.h"
#include "platform/linux/pipewire/connection.h"
#include "platform/linux/pipewire/pipewire_api.h"
#include "platform/linux/pipewire/resampler.h"

namespace sonwick::platform::pipewire {

// Our capture stream in the PipeWire graph: a node of our own (a PipeWire filter) with an input
// port for each channel of kCaptureChannels, in the graph's own format (32-bit float, one
// channel a port, at the graph's rate), connected to nothing until the graph linker links
// playback streams into it. The graph mixes what is linked into each port; nothing converts
// between the graph and us, and a port that nothing is linked to costs nothing. Each quantum
// is folded to stereo, brought to 48 kHz should the graph run at another rate, and put into
// the ring; the packet event is signalled when the frames complete the block the reader is
// gathering, or, should the quanta stop before that, a little after the next one was due.
class CaptureStream {
public:
    // With the connection's lock held. Creates the stream, inactive, and waits at most timeout
    // until the daemon has made its node. On a connection run by its waiters (a WaitedLoop) the
    // node is processed by whoever runs that loop; elsewhere by the connection's data thread.
    static HRESULT create(Connection& connection, CaptureRing& ring, std::chrono::milliseconds timeout,
                          std::unique_ptr<CaptureStream>& stream);

    // With the lock held, or with the connection's thread stopped.
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    std::uint32_t nodeId() const;
    // With the lock held.
    void setActive(bool active);
    // The event to signal when captured frames wait for the reader; null for none.
    void setPacketEvent(HANDLE event) { packetEvent_.store(event, std::memory_order_release); }

private:
    CaptureStream(Connection& connection, CaptureRing& ring);

    static const pw_filter_events kFilterEvents;
    static void onStateChanged(void* data, pw_filter_state old, pw_filter_state state, const char* error);
    static void onProcess(void* data, spa_io_position* position);
    // One channel's samples in a buffer; null samples are silence.
    struct Plane {
        const unsigned char* samples = nullptr;
        std::uint32_t frames = 0;
    };
    using Planes = std::array<Plane, kCaptureChannelCount>;
    bool addPorts();
    std::uint32_t captureQuantum(const Planes& planes, std::uint32_t frames);
    static Plane planeOf(const spa_data& data);
    static std::uint32_t framesOf(const Planes& planes, std::uint32_t cycleFrames);
    void foldIntoRing(const Planes& planes, std::uint32_t frameCount);
    static void addToSide(const float* channel, std::uint32_t count, float gain, float* side);
    void writeAtCaptureRate(const float* stereo, std::uint32_t frames);
    static void copyChannel(const Plane& plane, std::uint32_t first, std::uint32_t count, float* samples);
    bool addFlushTimer();
    void armFlushTimer(std::int64_t cycleStart, std::int64_t quantumNanoseconds);
    void disarmFlushTimer(std::int64_t cycleStart);
    static void onFlushTimer(void* data, int fd, std::uint32_t mask);

    Connection& connection_;
    CaptureRing& ring_;
    std::atomic<HANDLE> packetEvent_{nullptr};
    // An asynchronous node: what it reads was written in the cycle before its own.
    bool readsCycleBefore_ = false;
    pw_filter_state state_ = PW_FILTER_STATE_UNCONNECTED;
    FilterPtr filter_;
    Listener filterListener_;
    // The filter's own data for each port, in the order of kCaptureChannels; freed with it.
    std::array<void*, kCaptureChannelCount> ports_{};
    // Made before the stream runs; it makes a converter of its own only for a graph that does
    // not run at 48 kHz.
    std::unique_ptr<Resampler> resampler_;
    // A timerfd of ours, read on the connection's thread, armed from the real-time thread: a
    // timer of the connection's loop (addTimer) may only be armed on the loop's own thread.
    int flushTimer_ = -1;
    spa_source* flushSource_ = nullptr;
    // When the armed timer rings, by the monotonic clock; none once past. The real-time
    // thread's own.
    std::int64_t flushDeadline_ = 0;
};

} // namespace sonwick::platform::pipewire
