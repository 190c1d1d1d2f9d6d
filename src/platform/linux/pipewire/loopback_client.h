#pragma once
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/linux/audio.h"
#include "platform/linux/pipewire/capture_ring.h"
#include "platform/linux/pipewire/capture_stream.h"
#include "platform/linux/pipewire/connection.h"
#include "platform/linux/pipewire/graph_linker.h"

namespace sonwick::platform::pipewire {

// The process-loopback audio client: our capture stream in the PipeWire graph, fed by the
// target's playback streams once started. It answers as Windows' process-loopback client
// does, result codes included. Its methods are called from one thread at a time.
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

    HRESULT connect(std::chrono::steady_clock::time_point answerBy);
    HRESULT createStream(REFERENCE_TIME bufferDuration);
    bool initialised() const { return stream_ != nullptr; }
    bool expectsEvent() const { return (streamFlags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0; }

    std::atomic<ULONG> references_{1};
    const LoopbackTarget target_;
    DWORD streamFlags_ = 0;
    bool eventSet_ = false;
    bool running_ = false;
    // Made in this order, freed in the reverse one, after the connection's thread has stopped.
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<GraphLinker> linker_;
    std::unique_ptr<CaptureRing> ring_;
    std::unique_ptr<CaptureStream> stream_;
};

// The capture service of an initialised client: hands out what the stream captured, packet by
// packet. It keeps its client alive.
class LoopbackCaptureClient final : public IAudioCaptureClient {
public:
    LoopbackCaptureClient(IAudioClient& client, CaptureRing& ring);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags, UINT64* devicePosition,
                                        UINT64* qpcPosition) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) override;

private:
    ~LoopbackCaptureClient();

    std::atomic<ULONG> references_{1};
    IAudioClient& client_;
    CaptureRing& ring_;
};

} // namespace sonwick::platform::pipewire
