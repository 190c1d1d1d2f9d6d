// The activation of the simulated service: ActivateAudioInterfaceAsync as the program calls it,
// and the operation object that carries the outcome to the completion handler.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/audio.h"
#include "platform/com.h"
#include "simulated_client.h"
#include "simulation.h"

namespace sonwick::sim {
namespace {

// Interface ids used only for probing. describeHandler asks the handler for both, and
// QueryInterface below also answers the first.
const IID kIID_IAgileObject = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
const IID kIID_IMarshal = {0x00000003, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Reference counts are atomic because the caller and a completing thread both release the
// operation. completed_ separates releases made before the completion from those made after it.
class SimulatedOperation final : public IActivateAudioInterfaceAsyncOperation {
public:
    // Created with one reference, the caller's.
    static SimulatedOperation* create() { return new SimulatedOperation(); }

    // Makes the scripted outcome and hands it to handler, on the calling thread.
    void completeFor(IActivateAudioInterfaceCompletionHandler* handler)
    {
        // activated_ receives a new object still holding its creation reference, which the
        // operation owns until the destructor releases it. For any other scripted kind it stays
        // null, so GetActivateResult hands out null.
        const SimulationScript& script = Simulation::instance().script();
        if (script.activated == ActivatedObject::audioClient)
            activated_ = static_cast<IAudioClient*>(SimulatedClient::create());
        else if (script.activated == ActivatedObject::foreign)
            activated_ = ForeignObject::create();
        handler->ActivateCompleted(this);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IActivateAudioInterfaceAsyncOperation) ||
            IsEqualGUID(riid, kIID_IAgileObject)) {
            *object = static_cast<IActivateAudioInterfaceAsyncOperation*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }

    ULONG STDMETHODCALLTYPE Release() override
    {
        // Until the late completion has been delivered, the only other holder is the caller,
        // so a release now means that the caller has given up waiting.
        if (!completed_.load())
            Simulation::instance().callerReleased();
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* activateResult, IUnknown** activatedInterface) override
    {
        const SimulationScript& script = Simulation::instance().script();
        if (script.operationFailure)
            return *script.operationFailure;
        if (activateResult == nullptr || activatedInterface == nullptr)
            return E_POINTER;
        *activateResult = script.activationResult;
        *activatedInterface = activated_;
        if (activated_ != nullptr)
            activated_->AddRef();
        return S_OK;
    }

    void markCompleted() { completed_.store(true); }

private:
    SimulatedOperation() { Simulation::instance().created(ObjectKind::operation); }
    ~SimulatedOperation()
    {
        if (activated_ != nullptr)
            activated_->Release();
        Simulation::instance().freed(ObjectKind::operation);
    }

    std::atomic<ULONG> references_{1};
    std::atomic<bool> completed_{false};
    IUnknown* activated_ = nullptr;
};

// Keeps ASCII characters and puts '?' for each other code unit, so L"dév" becomes "d?v". A null
// path prints as null.
std::string narrowed(LPCWSTR text)
{
    if (text == nullptr)
        return "null";
    std::string result;
    for (; *text != 0; ++text)
        result.push_back(static_cast<unsigned long>(*text) < 0x80 ? static_cast<char>(*text) : '?');
    return result;
}

// Assembles four bytes lowest first, whatever the host's byte order: bytes 01 02 00 00 give 0x201,
// that is 513.
unsigned long littleEndianWord(const BYTE* bytes)
{
    return static_cast<unsigned long>(bytes[0]) | static_cast<unsigned long>(bytes[1]) << 8 |
           static_cast<unsigned long>(bytes[2]) << 16 | static_cast<unsigned long>(bytes[3]) << 24;
}

// The activation parameter as the service receives it: the envelope, then the record's three
// fields when the record is the 12 bytes of a process-loopback activation.
std::string describeParameters(const PROPVARIANT* parameters)
{
    if (parameters == nullptr)
        return "params=null";
    // The type, the three reserved words and the blob size are printed whatever the type is, so a
    // wrong variant type or non-zero reserved words show in the record.
    char text[160];
    std::snprintf(text, sizeof text, "vt=%u reserved=%u,%u,%u size=%lu", unsigned{parameters->vt},
                  unsigned{parameters->wReserved1}, unsigned{parameters->wReserved2}, unsigned{parameters->wReserved3},
                  static_cast<unsigned long>(parameters->blob.cbSize));
    std::string description = text;
    // Only a 12-byte blob with data is split into words at offsets 0, 4 and 8. Any other size
    // shows just the envelope.
    if (parameters->vt == VT_BLOB && parameters->blob.cbSize == 12 && parameters->blob.pBlobData != nullptr) {
        const BYTE* record = parameters->blob.pBlobData;
        std::snprintf(text, sizeof text, " type=%lu pid=%lu mode=%lu", littleEndianWord(record),
                      littleEndianWord(record + 4), littleEndianWord(record + 8));
        description += text;
    }
    return description;
}

// What a real service asks of a completion handler that it may call on any thread.
std::string describeHandler(IActivateAudioInterfaceCompletionHandler* handler)
{
    void* agile = nullptr;
    // An interface counts only if the query succeeds and yields a pointer. The reference each
    // successful query adds is released at once, so probing leaves the handler's count as it was.
    const bool isAgile = SUCCEEDED(handler->QueryInterface(kIID_IAgileObject, &agile)) && agile != nullptr;
    if (isAgile)
        static_cast<IUnknown*>(agile)->Release();
    void* marshal = nullptr;
    const bool marshals = SUCCEEDED(handler->QueryInterface(kIID_IMarshal, &marshal)) && marshal != nullptr;
    if (marshals)
        static_cast<IUnknown*>(marshal)->Release();
    return std::string("handler=") + (isAgile ? "agile" : "not-agile") + (marshals ? ",marshal" : ",no-marshal");
}

std::string describeActivation(LPCWSTR path, REFIID riid, const PROPVARIANT* parameters,
                               IActivateAudioInterfaceCompletionHandler* handler)
{
    std::string line = "activate path=" + narrowed(path) + " iid=" +
                       (IsEqualGUID(riid, IID_IAudioClient) ? "IAudioClient" : "other") + " " +
                       describeParameters(parameters);
    if (handler != nullptr)
        line += " " + describeHandler(handler);
    return line;
}

// Runs on an adopted thread and holds the reference taken for it before the thread started. The
// late case first calls awaitCallerRelease, and only then comes the scripted delay. Marking
// completion before completing keeps the handler's releases and this thread's own release from
// counting as the caller's.
void completeOnThread(SimulatedOperation* operation, IActivateAudioInterfaceCompletionHandler* handler,
                      Completion completion)
{
    Simulation& simulation = Simulation::instance();
    if (completion == Completion::afterCallerGaveUp)
        simulation.awaitCallerRelease();
    std::this_thread::sleep_for(std::chrono::milliseconds(simulation.script().completionDelayMs));
    operation->markCompleted();
    operation->completeFor(handler);
    // Drops this thread's reference. If the caller has already released, this frees the operation
    // and, with it, the operation's reference on the activated object.
    operation->Release();
}

} // namespace
} // namespace sonwick::sim

HRESULT WINAPI ActivateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID riid, PROPVARIANT* activationParams,
                                           IActivateAudioInterfaceCompletionHandler* completionHandler,
                                           IActivateAudioInterfaceAsyncOperation** activationOperation)
{
    using namespace sonwick::sim;
    Simulation& simulation = Simulation::instance();
    // The request is recorded before any argument check, so even a call rejected with E_INVALIDARG
    // appears in the record.
    simulation.record(describeActivation(deviceInterfacePath, riid, activationParams, completionHandler));
    if (completionHandler == nullptr || activationOperation == nullptr)
        return E_INVALIDARG;
    *activationOperation = nullptr;
    const SimulationScript& script = simulation.script();
    if (script.refusal)
        return *script.refusal;

    SimulatedOperation* operation = SimulatedOperation::create();
    switch (script.completion) {
    // Completes on the caller's thread before the request returns. Marking first keeps the
    // handler's releases from counting as the caller giving up.
    case Completion::beforeReturn:
        operation->markCompleted();
        operation->completeFor(completionHandler);
        break;
    case Completion::onThread:
    case Completion::afterCallerGaveUp:
        operation->AddRef(); // the completing thread's
        // The thread is handed to simulation.adopt rather than detached or joined here. It owns
        // the extra reference taken above.
        simulation.adopt(std::thread(completeOnThread, operation, completionHandler, script.completion));
        break;
    // No completion ever comes. The operation lives on the caller's reference alone, and each of
    // its releases reports callerReleased.
    case Completion::never:
        break;
    }
    *activationOperation = operation;
    return S_OK;
}
