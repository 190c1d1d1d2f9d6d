#include "platform/linux/activation_operation.h"

// The audio service of a build without a sound server: every activation completes, before the
// request returns, with the code Windows gives when its audio service is not running.
HRESULT ActivateAudioInterfaceAsync(LPCWSTR, REFIID, PROPVARIANT*,
                                    IActivateAudioInterfaceCompletionHandler* completionHandler,
                                    IActivateAudioInterfaceAsyncOperation** activationOperation)
{
    if (activationOperation != nullptr)
        *activationOperation = nullptr;
    if (completionHandler == nullptr || activationOperation == nullptr)
        return E_INVALIDARG;
    sonwick::platform::completeActivation(completionHandler, AUDCLNT_E_SERVICE_NOT_RUNNING, nullptr,
                                          activationOperation);
    return S_OK;
}
