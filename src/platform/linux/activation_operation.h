#pragma once
// The operation object that ActivateAudioInterfaceAsync hands back and passes to the completion
// handler: it carries the activation's outcome, set once before the handler is called.
#include <atomic>

#include "platform/linux/audio.h"

namespace sonwick::platform {

class ActivationOperation final : public IActivateAudioInterfaceAsyncOperation {
public:
    // Created with one reference, the caller's.
    static ActivationOperation* create();

    // Records the outcome; takes over one reference to activated, which may be null.
    void complete(HRESULT result, IUnknown* activated);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* activateResult,
                                                IUnknown** activatedInterface) override;

private:
    ActivationOperation() = default;
    ~ActivationOperation();

    std::atomic<ULONG> references_{1};
    HRESULT result_ = E_FAIL;
    IUnknown* activated_ = nullptr;
};

// Calls handler->ActivateCompleted with a new operation that carries result and activated,
// and gives the operation to the caller through operation (when not null).
void completeActivation(IActivateAudioInterfaceCompletionHandler* handler, HRESULT result,
                        IUnknown* activated, IActivateAudioInterfaceAsyncOperation** operation);

} // namespace sonwick::platform
