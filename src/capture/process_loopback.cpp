#include "capture/process_loopback.h"

#include "app/diagnostics.h"

namespace sonwick {
namespace {

constexpr DWORD kActivationWaitMs = 5000;
constexpr REFERENCE_TIME kBufferDuration = 2000000; // 200 ms in 100-nanosecond units
constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;

AUDIOCLIENT_ACTIVATION_PARAMS activationRecordFor(const CaptureTarget& target)
{
    AUDIOCLIENT_ACTIVATION_PARAMS record{};
    record.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    record.ProcessLoopbackParams.TargetProcessId = target.pid;
    record.ProcessLoopbackParams.ProcessLoopbackMode = static_cast<PROCESS_LOOPBACK_MODE>(target.mode);
    return record;
}

// The envelope points into record, which must stay alive until the activation has completed
// or been given up.
PROPVARIANT envelopeFor(AUDIOCLIENT_ACTIVATION_PARAMS& record)
{
    PROPVARIANT envelope{};
    envelope.vt = VT_BLOB;
    envelope.blob.cbSize = sizeof record;
    envelope.blob.pBlobData = reinterpret_cast<BYTE*>(&record);
    return envelope;
}

WAVEFORMATEX captureFormat()
{
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = 2;
    format.nSamplesPerSec = 48000;
    format.wBitsPerSample = 32;
    format.nBlockAlign = static_cast<WORD>(format.nChannels * format.wBitsPerSample / 8);
    format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
    format.cbSize = 0;
    return format;
}

void prepareHandler(ActivationHandler& handler)
{
    handler.doneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handler.activateResult.store(E_FAIL, std::memory_order_relaxed);
    handler.client = nullptr;
    handler.freeThreadedMarshaler = nullptr;
}

// The handler's outcome once the wait has ended, however it ended. A completion may still be
// on its way after a timeout: its client is read only when its result has been seen.
IAudioClient* activatedClient(const ActivationHandler& handler)
{
    const HRESULT result = handler.activateResult.load(std::memory_order_acquire);
    if (FAILED(result) || handler.client == nullptr)
        fail("process loopback activation", result);
    return handler.client;
}

} // namespace

CaptureStream::CaptureStream(IAudioClient* client, IAudioCaptureClient* captureClient, HANDLE packetEvent)
    : client_(client), captureClient_(captureClient), packetEvent_(packetEvent)
{
}

CaptureStream::~CaptureStream() { tearDown(); }

void CaptureStream::tearDown()
{
    if (client_ != nullptr)
        client_->Stop();
    if (captureClient_ != nullptr)
        captureClient_->Release();
    if (client_ != nullptr)
        client_->Release();
    if (packetEvent_ != nullptr)
        CloseHandle(packetEvent_);
    client_ = nullptr;
    captureClient_ = nullptr;
    packetEvent_ = nullptr;
}

CaptureStream setUpCapture(const CaptureTarget& target, ActivationHandler& handler)
{
    prepareHandler(handler);
    AUDIOCLIENT_ACTIVATION_PARAMS record = activationRecordFor(target);
    PROPVARIANT envelope = envelopeFor(record);

    requireSuccess(CoCreateFreeThreadedMarshaler(&handler, &handler.freeThreadedMarshaler),
                   "CoCreateFreeThreadedMarshaler");

    IActivateAudioInterfaceAsyncOperation* operation = nullptr;
    requireSuccess(ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, IID_IAudioClient,
                                               &envelope, &handler, &operation),
                   "ActivateAudioInterfaceAsync");
    // A completion that has not come by now is not waited for: the outcome is judged as it stands.
    WaitForSingleObject(handler.doneEvent, kActivationWaitMs);
    if (operation != nullptr)
        operation->Release();
    IAudioClient* client = activatedClient(handler);

    const WAVEFORMATEX format = captureFormat();
    requireSuccess(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, kBufferDuration, 0, &format, nullptr),
                   "IAudioClient::Initialize");

    const HANDLE packetEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    requireSuccess(client->SetEventHandle(packetEvent), "SetEventHandle");

    IAudioCaptureClient* captureClient = nullptr;
    HRESULT service = client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&captureClient));
    // A service that reports success without a capture client would leave the loop nothing to read.
    if (SUCCEEDED(service) && captureClient == nullptr)
        service = E_POINTER;
    requireSuccess(service, "GetService(IAudioCaptureClient)");

    requireSuccess(client->Start(), "IAudioClient::Start");
    return CaptureStream(client, captureClient, packetEvent);
}

} // namespace sonwick
