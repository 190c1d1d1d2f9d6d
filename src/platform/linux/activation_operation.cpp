/*
 * Carries an activation's outcome from completeActivation to the completion handler and to whoever
 * holds the operation afterwards. The object counts references from one and deletes itself at
 * zero, holding one reference to the activated interface until then.
 */
#include "platform/linux/activation_operation.h"

#include <new>

namespace sonwick::platform {

ActivationOperation* ActivationOperation::create() { return new (std::nothrow) ActivationOperation(); }

ActivationOperation::~ActivationOperation()
{
    if (activated_ != nullptr)
        activated_->Release();
}

void ActivationOperation::complete(HRESULT result, IUnknown* activated)
{
    result_ = result;
    activated_ = activated;
}

HRESULT ActivationOperation::QueryInterface(REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IActivateAudioInterfaceAsyncOperation)) {
        *object = static_cast<IActivateAudioInterfaceAsyncOperation*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG ActivationOperation::AddRef() { return ++references_; }

ULONG ActivationOperation::Release()
{
    const ULONG left = --references_;
    if (left == 0)
        delete this;
    return left;
}

HRESULT ActivationOperation::GetActivateResult(HRESULT* activateResult, IUnknown** activatedInterface)
{
    // Each successful call hands out a new reference to the activated interface, which the caller
    // must release; the operation keeps its own.
    if (activateResult == nullptr || activatedInterface == nullptr)
        return E_POINTER;
    *activateResult = result_;
    *activatedInterface = activated_;
    if (activated_ != nullptr)
        activated_->AddRef();
    return S_OK;
}

void completeActivation(IActivateAudioInterfaceCompletionHandler* handler, HRESULT result,
                        IUnknown* activated, IActivateAudioInterfaceAsyncOperation** operation)
{
    ActivationOperation* created = ActivationOperation::create();
    // When allocation fails, the reference to activated is given up and the handler is never
    // called.
    if (created == nullptr) {
        if (activated != nullptr)
            activated->Release();
        return;
    }
    created->complete(result, activated);
    handler->ActivateCompleted(created);
    // The reference from create passes to the caller when operation is given; otherwise it is
    // dropped here, after the handler has had its call.
    if (operation != nullptr)
        *operation = created;
    else
        created->Release();
}

} // namespace sonwick::platform
