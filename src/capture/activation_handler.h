#pragma once
#include <atomic>

#include "platform/audio.h"
#include "platform/com.h"

namespace sonwick {

// Receives the outcome of the audio client's activation, possibly on a thread of the audio
// service. It lives in main's frame for the whole run, so it counts no references; it presents
// itself as agile and hands marshaling to an aggregated free-threaded marshaler.
class ActivationHandler final : public IActivateAudioInterfaceCompletionHandler {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE
    ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) override;

    // Signalled once the completion has been handled. Never closed.
    HANDLE doneEvent = nullptr;
    // The outcome as seen here. A completion that comes after the waiter gave up may still be
    // writing: client is written first and this last, with release order, so a reader that
    // loads this with acquire order and sees a completion's value also sees its client.
    std::atomic<HRESULT> activateResult{E_FAIL};
    // The activated client; one reference, which the capture set-up takes over.
    IAudioClient* client = nullptr;
    // The inner marshaler aggregated under this object. Never released.
    IUnknown* freeThreadedMarshaler = nullptr;
};

} // namespace sonwick
