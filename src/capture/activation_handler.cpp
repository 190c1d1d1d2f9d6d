#include "capture/activation_handler.h"

namespace sonwick {
namespace {

const IID kIID_IAgileObject = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
const IID kIID_IMarshal = {0x00000003, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Every identifier this object answers for itself is served by the one pointer, since the
// handler derives from a single chain of interfaces.
bool isOwnInterface(REFIID riid)
{
    return IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, kIID_IAgileObject) ||
           IsEqualGUID(riid, IID_IActivateAudioInterfaceCompletionHandler);
}

} // namespace

HRESULT ActivationHandler::QueryInterface(REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (isOwnInterface(riid)) {
        *object = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
        return S_OK;
    }
    if (IsEqualGUID(riid, kIID_IMarshal) && freeThreadedMarshaler != nullptr)
        return freeThreadedMarshaler->QueryInterface(riid, object);
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG ActivationHandler::AddRef() { return 1; }

ULONG ActivationHandler::Release() { return 1; }

HRESULT ActivationHandler::ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation)
{
    HRESULT result = E_FAIL;
    IUnknown* activated = nullptr;
    const HRESULT call = operation->GetActivateResult(&result, &activated);
    HRESULT outcome = S_OK;
    if (FAILED(call)) {
        outcome = call;
    } else if (FAILED(result)) {
        outcome = result;
    } else if (activated == nullptr) {
        // Not a failure code, yet there is no client: the set-up fails all the same.
        outcome = result;
    } else {
        activated->QueryInterface(IID_IAudioClient, reinterpret_cast<void**>(&client));
    }
    // A failed activation that still handed back an object gives up that reference too.
    if (activated != nullptr)
        activated->Release();
    activateResult.store(outcome, std::memory_order_release);
    SetEvent(doneEvent);
    return S_OK;
}

} // namespace sonwick
