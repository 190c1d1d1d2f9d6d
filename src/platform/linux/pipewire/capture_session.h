#pragma once
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/linux/pipewire/capture_ring.h"
#include "platform/linux/pipewire/capture_stream.h"
#include "platform/linux/pipewire/connection.h"
#include "platform/linux/pipewire/graph_linker.h"

namespace sonwick::platform::pipewire {

// Our capture as it lives in one daemon: the connection, the graph linker that follows the
// daemon's registry, and our capture stream in its graph. A daemon that goes away takes all of
// it with it: its owner then throws the session away and opens a new one, made as the first.
//
// Where the daemon and our library can (capturesOnWaitingThread), the capture stream lives on a
// second connection of its own, which no thread of ours runs but the one that waits for its
// packets: the packet event's waits run it, so that the graph's cycles wake that thread alone.
// Elsewhere the stream lives on the first connection and is processed by its data thread.
class CaptureSession {
public:
    // Connects, giving up at answerBy or once giveUp (if given) is set, and begins to follow
    // the graph.
    static HRESULT open(LoopbackTarget target, std::chrono::steady_clock::time_point answerBy,
                        const std::atomic<bool>* giveUp, std::unique_ptr<CaptureSession>& session);

    // The connection's thread is stopped before anything it uses is freed.
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Makes our capture stream, which writes what it captures into ring, and waits until its
    // ports are there. ring must outlive the session. A daemon that has just started may not
    // have its session manager yet: the stream waits for one at most sessionManagerWait.
    HRESULT addStream(CaptureRing& ring, std::chrono::milliseconds sessionManagerWait);
    // Whether a session manager runs in the session's daemon.
    bool hasSessionManager() const;
    // Whether the daemon's graph carries any sound: an audio device (a virtual one included), a
    // stream or a JACK client. Waits at most until `until` for one to appear: S_OK once one is
    // there, E_NOTFOUND when none came, AUDCLNT_E_SERVICE_NOT_RUNNING when the daemon went away.
    HRESULT waitForAudio(std::chrono::steady_clock::time_point until);
    // The event to signal when captured frames wait for the reader; null for none. Needs the
    // stream. Where the stream is processed by the thread that waits for packets, the event's
    // waits run its connection from then on.
    void setPacketEvent(HANDLE event);
    bool capturesOnWaitingThread() const { return captureConnection_ != nullptr; }
    // Activate the stream and link what is due now and whenever the graph changes; Stop takes
    // every link of ours away again. Both need the stream.
    HRESULT start();
    void stop();

    // True once the daemon has gone away or refused us. Any thread may ask.
    bool broken() const { return connection_->broken(); }
    // Signals event (which must outlive the session) once the session has broken.
    void signalWhenBroken(HANDLE event) { connection_->signalWhenBroken(event); }

private:
    CaptureSession() = default;

    HRESULT createStream(CaptureRing& ring, std::unique_ptr<CaptureStream>& stream);
    void setStreamActive(bool active);

    const std::atomic<bool>* giveUp_ = nullptr;
    HANDLE packetEvent_ = nullptr;
    // Made in this order, freed in the reverse one.
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<GraphLinker> linker_;
    // The capture stream's own connection, run by the thread that waits for packets; null where
    // the stream lives on connection_.
    std::unique_ptr<Connection> captureConnection_;
    std::unique_ptr<CaptureStream> stream_;
};

} // namespace sonwick::platform::pipewire
