#pragma once
// The audio client and capture client of the simulated service. Both count their references
// and free themselves on the last Release; every call the program's set-up and teardown make
// on them goes into the simulation's record, with the state of the packet event at each step
// of the teardown.
#include <atomic>
#include <memory>

#include "packet_source.h"
#include "platform/audio.h"

namespace sonwick::sim {

class SimulatedClient final : public IAudioClient {
public:
    // Created with one reference.
    static SimulatedClient* create();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                         REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                         const WAVEFORMATEX* format, LPCGUID sessionGuid) override;
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* bufferFrames) override;
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override;
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* paddingFrames) override;
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closestMatch) override;
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** deviceFormat) override;
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                              REFERENCE_TIME* minimumPeriod) override;
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) override;
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override;

private:
    SimulatedClient();
    ~SimulatedClient();

    std::atomic<ULONG> references_{1};
    const std::shared_ptr<PacketSource> source_;
    bool initialized_ = false;
    bool eventSet_ = false;
    bool started_ = false;
};

class SimulatedCaptureClient final : public IAudioCaptureClient {
public:
    // Created with one reference; shares the stream with the client it came from.
    static SimulatedCaptureClient* create(std::shared_ptr<PacketSource> source);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                        UINT64* devicePosition, UINT64* qpcPosition) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) override;

private:
    explicit SimulatedCaptureClient(std::shared_ptr<PacketSource> source);
    ~SimulatedCaptureClient();

    std::atomic<ULONG> references_{1};
    const std::shared_ptr<PacketSource> source_;
};

// Answers IUnknown and nothing else: what an activation hands back when it yields some object
// that is not an audio client.
class ForeignObject final : public IUnknown {
public:
    static ForeignObject* create();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

private:
    ForeignObject();
    ~ForeignObject();

    std::atomic<ULONG> references_{1};
};

} // namespace sonwick::sim
