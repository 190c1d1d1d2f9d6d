#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <pthread.h>

#include "platform/linux/audio.h"
#include "platform/linux/pipewire/capture_ring.h"
#include "platform/linux/pipewire/capture_session.h"
#include "platform/linux/pipewire/output_timeline.h"
#include "platform/linux/pipewire/reader_alarm.h"

namespace sonwick::platform::pipewire {

// The process-loopback audio client: our capture stream in the PipeWire graph, fed by the
// target's playback streams once started. It answers as Windows' process-loopback client
// does, result codes included. Its methods are called from one thread at a time.
//
// The daemon may go away while the capture runs (it crashed, or the user restarted it). The
// client then stays usable as it is: the ring and the packet event stay with the client, not
// with the session that went, so the capture client hands out no packets and fails no call. A
// thread of the client's, running from Start to Stop, tries every half second to reach a
// daemon again, and makes a new session there as at the start: the same stream, linked to the
// same streams.
class LoopbackClient final : public IAudioClient {
public:
    // Connects to the daemon, giving up at answerBy, and begins to follow its graph; the client
    // has one reference.
    static HRESULT create(LoopbackTarget target, std::chrono::steady_clock::time_point answerBy,
                          LoopbackClient** client);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                         REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                         const WAVEFORMATEX* format, LPCGUID audioSessionGuid) override;
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* bufferFrames) override;
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override;
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* paddingFrames) override;
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closestMatch) override;
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** deviceFormat) override;
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override;
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) override;
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override;

private:
    explicit LoopbackClient(LoopbackTarget target);
    ~LoopbackClient();

    HRESULT createStream(REFERENCE_TIME bufferDuration);
    bool initialised() const { return ring_ != nullptr; }
    bool expectsEvent() const { return (streamFlags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0; }

    // The reconnection thread.
    bool startReconnecting();
    void stopReconnecting();
    static void* keepConnected(void* client);
    void keepConnectedUntilStopped();
    void dropBrokenSession();
    void reopenSession();

    std::atomic<ULONG> references_{1};
    const LoopbackTarget target_;
    DWORD streamFlags_ = 0;
    bool eventSet_ = false;
    bool running_ = false;
    // The ring outlives every session whose stream writes into it.
    std::unique_ptr<CaptureRing> ring_;
    // While the reconnection thread runs, it alone replaces the session, with this held, and
    // SetEventHandle holds it to reach the stream.
    std::mutex sessionMutex_;
    HANDLE packetEvent_ = nullptr;
    // Null while the daemon is away.
    std::unique_ptr<CaptureSession> session_;
    // Whether the last daemon had a session manager: the next one likely has one too.
    bool hadSessionManager_ = false;

    // Set to end the reconnection thread's waits, the daemon's included.
    std::atomic<bool> stopping_{false};
    HANDLE stopEvent_ = nullptr;
    pthread_t reconnector_{};
    bool reconnecting_ = false;

    // When the capture started, in nanoseconds of the monotonic clock: the output's origin.
    std::atomic<std::int64_t> startedAt_{0};
    // Wakes the reader that waited in vain, for the silence of the time that passed.
    std::unique_ptr<ReaderAlarm> alarm_;
};

// The capture service of an initialised client: hands out what the stream captured, packet by
// packet. It keeps its client alive.
class LoopbackCaptureClient final : public IAudioCaptureClient {
public:
    LoopbackCaptureClient(IAudioClient& client, CaptureRing& ring, const std::atomic<std::int64_t>& startedAt,
                          ReaderAlarm& alarm);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags, UINT64* devicePosition,
                                        UINT64* qpcPosition) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) override;

private:
    ~LoopbackCaptureClient();

    std::uint32_t readerBurstsSinceItLookedInVain() const;
    OutputTimeline* timeline();
    void settleSilenceOwed();
    std::uint32_t silencePacketFrames() const;

    std::atomic<ULONG> references_{1};
    IAudioClient& client_;
    CaptureRing& ring_;
    const std::atomic<std::int64_t>& startedAt_;
    ReaderAlarm& alarm_;
    // When the reader last found no packet ready, since its last packet; empty when it has not.
    // In nanoseconds of the monotonic clock.
    std::optional<std::int64_t> lookedInVainAt_;
    // Made when the capture has started.
    std::optional<OutputTimeline> timeline_;
    // Silence to be handed out before anything else, and the part of it handed out now.
    std::uint64_t silenceOwed_ = 0;
    std::uint32_t silenceHeld_ = 0;
    bool holdingSilence_ = false;
    // Frames after a pause wait until the time they came is settled, at most this long; in
    // nanoseconds.
    std::optional<std::int64_t> markSettlesWithin_;
};

} // namespace sonwick::platform::pipewire
