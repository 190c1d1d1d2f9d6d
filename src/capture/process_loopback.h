#pragma once
#include "platform/audio.h"

#include "app/capture_target.h"
#include "capture/activation_handler.h"

namespace sonwick {

// A running process-loopback capture stream and its owner: the audio client, its capture
// client and the event the service signals when captured data is ready. Tearing it down
// stops the stream and gives all three back, in that order.
class CaptureStream {
public:
    CaptureStream(IAudioClient* client, IAudioCaptureClient* captureClient, HANDLE packetEvent);
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    HANDLE packetEvent() const { return packetEvent_; }
    IAudioCaptureClient* captureClient() const { return captureClient_; }

    // Stops the stream, releases the capture client and the client, closes the event. Tests
    // nothing; does nothing the second time.
    void tearDown();

private:
    IAudioClient* client_;
    IAudioCaptureClient* captureClient_;
    HANDLE packetEvent_;
};

// Activates a process-loopback audio client for target through handler, which must outlive
// the run, and starts its stream. Every failure ends the process through fail with its label.
CaptureStream setUpCapture(const CaptureTarget& target, ActivationHandler& handler);

} // namespace sonwick
