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

namespace sonwick::platform::pipewire {

// Our capture stream in the PipeWire graph: a node with an input port for each channel of
// kCaptureChannels, connected to nothing until the graph linker links playback streams into
// it. Each quantum it receives is folded to stereo into the ring; the packet event is
// signalled when the frames complete the block the reader is gathering, or, should the
// quanta stop before that, a little after the next one was due.
class CaptureStream {
public:
    // With the connection's lock held. Creates the stream, inactive, and waits at most timeout
    // until the daemon has made its node. Its ports are set up by the session manager, or by
    // the stream itself when configureOwnPorts says that there is none.
    static HRESULT create(Connection& connection, CaptureRing& ring, bool configureOwnPorts,
                          std::chrono::milliseconds timeout, std::unique_ptr<CaptureStream>& stream);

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

    static const pw_stream_events kStreamEvents;
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onProcess(void* data);
    // One channel's samples in a buffer; null samples are silence.
    struct Plane {
        const unsigned char* samples = nullptr;
        std::uint32_t frames = 0;
    };
    std::uint32_t captureBuffer(const spa_buffer& buffer);
    static Plane planeOf(const spa_data& data);
    void foldIntoRing(const std::array<Plane, kCaptureChannelCount>& planes, std::uint32_t frameCount);
    static void copyChannel(const Plane& plane, std::uint32_t first, std::uint32_t count, float* samples);
    bool addFlushTimer();
    std::int64_t quantumStartTime() const;
    void armFlushTimer(std::uint32_t framesOfThisQuantum);
    void disarmFlushTimer();
    static void onFlushTimer(void* data, int fd, std::uint32_t mask);

    Connection& connection_;
    CaptureRing& ring_;
    std::atomic<HANDLE> packetEvent_{nullptr};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    StreamPtr stream_;
    Listener streamListener_;
    // A timerfd of ours, read on the connection's thread, armed from the real-time thread: a
    // timer of the connection's loop (addTimer) may only be armed on the loop's own thread.
    int flushTimer_ = -1;
    spa_source* flushSource_ = nullptr;
    bool flushTimerArmed_ = false; // the real-time thread's own
};

} // namespace sonwick::platform::pipewire
