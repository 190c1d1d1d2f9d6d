#include <chrono>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "platform/linux/activation_operation.h"
#include "platform/linux/pipewire/loopback_client.h"

namespace {

using sonwick::platform::ActivationOperation;
using sonwick::platform::pipewire::LoopbackClient;
using sonwick::platform::pipewire::LoopbackTarget;

// The activation record is three little-endian 32-bit fields: type, process id, mode. They are
// read as plain numbers, since a record may hold values that no enumerator names.
HRESULT readActivationRecord(const PROPVARIANT* params, LoopbackTarget& target)
{
    std::uint32_t fields[3] = {};
    if (params == nullptr || params->vt != VT_BLOB || params->blob.cbSize != sizeof fields ||
        params->blob.pBlobData == nullptr)
        return E_INVALIDARG;
    std::memcpy(fields, params->blob.pBlobData, sizeof fields);
    const std::uint32_t type = fields[0];
    const std::uint32_t mode = fields[2];
    if (type != AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK ||
        (mode != PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE &&
         mode != PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE))
        return E_INVALIDARG;
    target.processId = fields[1];
    target.includeTree = mode == PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
    return S_OK;
}

HRESULT readRequest(LPCWSTR path, REFIID riid, const PROPVARIANT* params, LoopbackTarget& target)
{
    if (path == nullptr || std::wcscmp(path, VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK) != 0)
        return E_INVALIDARG;
    const HRESULT record = readActivationRecord(params, target);
    if (FAILED(record))
        return record;
    return IsEqualGUID(riid, IID_IAudioClient) ? S_OK : E_NOINTERFACE;
}

// The activation's caller waits 5 s for its completion: a daemon that has not answered well
// before then is reported as not running, rather than left to the caller's timeout.
constexpr std::chrono::milliseconds kActivationBudget{4000};

// One activation in progress, on a worker thread of its own: connecting may take a while, and
// the caller waits for the completion, as it would on Windows. The job keeps the handler and
// the operation alive until the handler has been called.
class ActivationJob {
public:
    ActivationJob(LoopbackTarget target, IActivateAudioInterfaceCompletionHandler* handler,
                  ActivationOperation* operation)
        : target_(target), handler_(handler), operation_(operation),
          answerBy_(std::chrono::steady_clock::now() + kActivationBudget)
    {
        handler_->AddRef();
        operation_->AddRef();
    }
    ~ActivationJob()
    {
        operation_->Release();
        handler_->Release();
    }
    ActivationJob(const ActivationJob&) = delete;
    ActivationJob& operator=(const ActivationJob&) = delete;

    static DWORD WINAPI run(LPVOID job)
    {
        const std::unique_ptr<ActivationJob> owned(static_cast<ActivationJob*>(job));
        owned->complete();
        return 0;
    }

private:
    // A client that could not be made is freed here, on the worker, before the handler hears
    // of the failure; a client that was is handed to the operation with its one reference.
    void complete()
    {
        LoopbackClient* client = nullptr;
        const HRESULT result = LoopbackClient::create(target_, answerBy_, &client);
        operation_->complete(result, client != nullptr ? static_cast<IAudioClient*>(client) : nullptr);
        handler_->ActivateCompleted(operation_);
    }

    const LoopbackTarget target_;
    IActivateAudioInterfaceCompletionHandler* const handler_;
    ActivationOperation* const operation_;
    const std::chrono::steady_clock::time_point answerBy_;
};

HRESULT startActivation(LoopbackTarget target, IActivateAudioInterfaceCompletionHandler* handler,
                        IActivateAudioInterfaceAsyncOperation** activationOperation)
{
    ActivationOperation* operation = ActivationOperation::create();
    if (operation == nullptr)
        return E_OUTOFMEMORY;
    auto* job = new (std::nothrow) ActivationJob(target, handler, operation);
    const HANDLE worker = job != nullptr ? CreateThread(nullptr, 0, ActivationJob::run, job, 0, nullptr) : nullptr;
    if (worker == nullptr) {
        delete job;
        operation->Release();
        return E_OUTOFMEMORY;
    }
    CloseHandle(worker);
    *activationOperation = operation;
    return S_OK;
}

} // namespace

// A request that is not a process-loopback activation of an audio client completes at once
// with the code Windows gives it; a valid one completes on a worker thread once the PipeWire
// daemon has answered, or has failed to within the time the caller waits.
HRESULT ActivateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID riid, PROPVARIANT* activationParams,
                                    IActivateAudioInterfaceCompletionHandler* completionHandler,
                                    IActivateAudioInterfaceAsyncOperation** activationOperation)
{
    if (activationOperation != nullptr)
        *activationOperation = nullptr;
    if (completionHandler == nullptr || activationOperation == nullptr)
        return E_INVALIDARG;
    LoopbackTarget target;
    const HRESULT request = readRequest(deviceInterfacePath, riid, activationParams, target);
    if (FAILED(request)) {
        sonwick::platform::completeActivation(completionHandler, request, nullptr, activationOperation);
        return S_OK;
    }
    return startActivation(target, completionHandler, activationOperation);
}
