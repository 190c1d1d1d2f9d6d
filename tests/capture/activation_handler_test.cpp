// The activation completion handler on its own: what it answers for, its reference counting,
// and what it makes of each outcome of an activation, on the calling thread and on another.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "capture/activation_handler.h"
#include "platform/kernel.h"

namespace sonwick {
namespace {

// The bytes of these identifiers are only compared, never interpreted; nearMiss derives its
// variants from them.
const IID kIID_IAgileObject = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
const IID kIID_IMarshal = {0x00000003, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// An identifier that differs from iid in one byte only.
IID nearMiss(IID iid, int byte)
{
    // Flips the lowest bit of one byte of the identifier as it lies in memory. Bytes 0 to 3 hold
    // Data1, 4 and 5 Data2, 6 and 7 Data3, and 8 to 15 Data4, so byte 15 changes only the last
    // byte of Data4.
    reinterpret_cast<unsigned char*>(&iid)[byte] ^= 0x01;
    return iid;
}

// A non-null sentinel placed in an out-pointer before a call, so a test can tell that
// QueryInterface overwrote it, including with null.
void* const kUntouched = reinterpret_cast<void*>(std::uintptr_t{0x5a5a5a5a});

// An object that counts its references and never frees itself, so that a test can see every
// reference an outcome leaves behind.
class CountedObject {
public:
    // The count is atomic because the threaded test may AddRef or Release from the service thread.
    ULONG addRef() { return ++references_; }
    ULONG release() { return --references_; }
    ULONG references() const { return references_.load(); }

private:
    // Starts at 1, the reference held by the test that owns the object. A test reading 1 after an
    // outcome knows every reference handed out was given back.
    std::atomic<ULONG> references_{1};
};

// What an activation hands back when it yields something that is no audio client.
class ForeignObject final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        // Only IUnknown is answered, so a handler asking this object for IAudioClient gets
        // E_NOINTERFACE. It then has to release the object it was handed.
        if (IsEqualGUID(riid, IID_IUnknown)) {
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return count.addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return count.release(); }

    CountedObject count;
};

// Only identity and reference counting matter to the handler, so every audio method just returns
// E_NOTIMPL.
class FakeAudioClient final : public IAudioClient {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioClient)) {
            *object = static_cast<IAudioClient*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return count.addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return count.release(); }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME, REFERENCE_TIME,
                                         const WAVEFORMATEX*, LPCGUID) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetService(REFIID, void**) override { return E_NOTIMPL; }

    CountedObject count;
};

// Hands the handler a scripted outcome, as the audio service's operation object would.
class ScriptedOperation final : public IActivateAudioInterfaceAsyncOperation {
public:
    ScriptedOperation(HRESULT call, HRESULT result, IUnknown* object) : call_(call), result_(result), object_(object) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: the operation lives on the test's stack and must not be freed through Release.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* result, IUnknown** object) override
    {
        // A failing call returns before writing either out-parameter, so no reference is handed
        // out.
        if (FAILED(call_))
            return call_;
        *result = result_;
        *object = object_;
        // Whoever receives object owns the added reference and must Release it; the fakes' counts
        // show whether the handler did.
        if (object_ != nullptr)
            object_->AddRef();
        return S_OK;
    }

private:
    const HRESULT call_;
    const HRESULT result_;
    IUnknown* const object_;
};

// A handler as the capture set-up prepares it before an activation.
class PreparedHandler : public ::testing::Test {
protected:
    // A manual-reset event, not signalled at first. Polling it with doneSignalled leaves it
    // signalled.
    PreparedHandler() { handler.doneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~PreparedHandler() override
    {
        // Only the tests that create the marshaler set this field; the rest leave it null.
        if (handler.freeThreadedMarshaler != nullptr)
            handler.freeThreadedMarshaler->Release();
        CloseHandle(handler.doneEvent);
    }

    bool doneSignalled() const { return WaitForSingleObject(handler.doneEvent, 0) == WAIT_OBJECT_0; }

    ActivationHandler handler;
};

// ---------------------------------------------------------------------------------------------

TEST_F(PreparedHandler, AnswersForItselfAsUnknownAgileObjectAndCompletionHandler)
{
    // Each answered identifier must yield this same completion-handler pointer.
    void* const self = static_cast<IActivateAudioInterfaceCompletionHandler*>(&handler);
    for (const IID& iid : {IID_IUnknown, kIID_IAgileObject, IID_IActivateAudioInterfaceCompletionHandler}) {
        void* object = kUntouched;
        EXPECT_EQ(handler.QueryInterface(iid, &object), S_OK);
        EXPECT_EQ(object, self);
    }
}

TEST_F(PreparedHandler, AnswersNothingElseAndStoresNull)
{
    // The handler must refuse these and also overwrite kUntouched with null.
    std::vector<IID> others = {IID_IAudioClient, kIID_IMarshal, IID_IActivateAudioInterfaceAsyncOperation};
    // Identifiers one byte away from those it does answer, in each of the GUID's four fields:
    // only a comparison of all 16 bytes refuses them all.
    for (const int byte : {0, 3, 4, 6, 8, 15}) {
        others.push_back(nearMiss(IID_IUnknown, byte));
        others.push_back(nearMiss(kIID_IAgileObject, byte));
        others.push_back(nearMiss(IID_IActivateAudioInterfaceCompletionHandler, byte));
    }
    for (const IID& iid : others) {
        void* object = kUntouched;
        EXPECT_EQ(handler.QueryInterface(iid, &object), E_NOINTERFACE);
        EXPECT_EQ(object, nullptr);
    }
}

TEST_F(PreparedHandler, RefusesANullOutPointer)
{
    // The marshaler exists first, so the call also covers kIID_IMarshal, which would otherwise be
    // handed on, and a null out-pointer still yields E_POINTER.
    ASSERT_EQ(CoCreateFreeThreadedMarshaler(&handler, &handler.freeThreadedMarshaler), S_OK);
    for (const IID& iid : {IID_IUnknown, kIID_IAgileObject, IID_IActivateAudioInterfaceCompletionHandler,
                           kIID_IMarshal, IID_IAudioClient})
        EXPECT_EQ(handler.QueryInterface(iid, nullptr), E_POINTER);
}

TEST_F(PreparedHandler, HandsMarshalingToTheAggregatedMarshaler)
{
    // The handler is passed as the outer unknown, which makes the marshaler aggregated into it.
    ASSERT_EQ(CoCreateFreeThreadedMarshaler(&handler, &handler.freeThreadedMarshaler), S_OK);
    ASSERT_NE(handler.freeThreadedMarshaler, nullptr);
    void* marshal = nullptr;
    ASSERT_EQ(handler.QueryInterface(kIID_IMarshal, &marshal), S_OK);
    ASSERT_NE(marshal, nullptr);
    // Aggregated: the marshaler's interface leads back to the handler.
    void* outer = nullptr;
    EXPECT_EQ(static_cast<IUnknown*>(marshal)->QueryInterface(IID_IUnknown, &outer), S_OK);
    EXPECT_EQ(outer, static_cast<IActivateAudioInterfaceCompletionHandler*>(&handler));
    // Gives back the reference that the successful query added.
    static_cast<IUnknown*>(marshal)->Release();

    void* object = kUntouched;
    // Flipping one bit of kIID_IMarshal's last byte must not reach the marshaler.
    EXPECT_EQ(handler.QueryInterface(nearMiss(kIID_IMarshal, 15), &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
}

TEST_F(PreparedHandler, CountsNoReferences)
{
    // Release is called twice for each AddRef, yet every call returns 1, so the count never
    // reaches zero and nothing frees the handler.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(handler.AddRef(), 1u);
        EXPECT_EQ(handler.Release(), 1u);
        EXPECT_EQ(handler.Release(), 1u);
    }
    void* object = nullptr;
    EXPECT_EQ(handler.QueryInterface(IID_IUnknown, &object), S_OK);
    // E_FAIL is what activateResult holds before any completion has run. Neither counting nor
    // QueryInterface may change it, store a client or signal done.
    EXPECT_EQ(handler.activateResult.load(), E_FAIL);
    EXPECT_EQ(handler.client, nullptr);
    EXPECT_FALSE(doneSignalled());
}

// ---------------------------------------------------------------------------------------------

enum class Handed { nothing, audioClient, foreign };

// A row of the completion table: the script for ScriptedOperation and the state the handler must
// be left in.
struct Outcome {
    const char* name;
    HRESULT call;   // what GetActivateResult itself returns
    HRESULT result; // the activation's result code it reports
    // Which object GetActivateResult hands out, if any.
    Handed handed;
    // What activateResult must hold afterwards.
    HRESULT expectedResult;
    // Whether handler.client must be the fake audio client.
    bool expectClient;
};

void PrintTo(const Outcome& c, std::ostream* out) { *out << c.name; }

// Each row of the table runs on a fresh PreparedHandler.
class Completion : public PreparedHandler, public ::testing::WithParamInterface<Outcome> {};

TEST_P(Completion, KeepsTheOutcomeAndSignalsDone)
{
    const Outcome& c = GetParam();
    // Both fakes exist in every row, so every row checks that neither keeps a stray reference.
    FakeAudioClient audioClient;
    ForeignObject foreign;
    IUnknown* object = nullptr;
    if (c.handed == Handed::audioClient)
        object = static_cast<IAudioClient*>(&audioClient);
    else if (c.handed == Handed::foreign)
        object = &foreign;
    // Example: in ActivationFailedYetHandedAClient, GetActivateResult raises the client to 2
    // references. Because the result code is a failure, the handler must give that reference back
    // (count 1, client null) and keep the failure code.
    ScriptedOperation operation(c.call, c.result, object);

    // The handler answers S_OK for every outcome; failures travel through activateResult.
    EXPECT_EQ(handler.ActivateCompleted(&operation), S_OK);

    // Done is signalled in every row, failures included, so a waiting set-up never hangs.
    EXPECT_TRUE(doneSignalled());
    EXPECT_EQ(handler.activateResult.load(), c.expectedResult);
    if (c.expectClient) {
        EXPECT_EQ(handler.client, static_cast<IAudioClient*>(&audioClient));
        // The one reference the run sequence takes over; the activated interface was released.
        EXPECT_EQ(audioClient.count.references(), 2u);
    } else {
        // This branch includes SucceededWithForeignObject and SucceededWithoutObject, where the
        // result stays a success but no client is kept.
        EXPECT_EQ(handler.client, nullptr);
        // Whatever was handed over has been given back.
        EXPECT_EQ(audioClient.count.references(), 1u);
    }
    // The foreign object is never kept: ForeignObject refuses IAudioClient, so the handler gives
    // it back.
    EXPECT_EQ(foreign.count.references(), 1u);
}

const HRESULT kUnexpected = E_UNEXPECTED;
const HRESULT kDeviceInvalidated = AUDCLNT_E_DEVICE_INVALIDATED;

// The lambda names each instance after its row; gtest test names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Completion,
    ::testing::Values(
        Outcome{"ResultCannotBeRead", kUnexpected, S_OK, Handed::audioClient, kUnexpected, false},
        Outcome{"ActivationFailed", S_OK, kDeviceInvalidated, Handed::nothing, kDeviceInvalidated, false},
        Outcome{"ActivationFailedYetHandedAClient", S_OK, kDeviceInvalidated, Handed::audioClient, kDeviceInvalidated,
                false},
        Outcome{"SucceededWithoutObject", S_OK, S_OK, Handed::nothing, S_OK, false},
        Outcome{"SucceededFalseWithoutObject", S_OK, S_FALSE, Handed::nothing, S_FALSE, false},
        Outcome{"SucceededWithForeignObject", S_OK, S_OK, Handed::foreign, S_OK, false},
        Outcome{"SucceededWithAudioClient", S_OK, S_OK, Handed::audioClient, S_OK, true}),
    [](const ::testing::TestParamInfo<Outcome>& param) { return std::string(param.param.name); });

// The service may complete on a thread of its own while the set-up waits; what the set-up then
// reads must be what the completion wrote (under the thread sanitizer, without a race).
TEST_F(PreparedHandler, CompletionOnAnotherThreadIsSeenOnceDoneIsSignalled)
{
    FakeAudioClient audioClient;
    ScriptedOperation operation(S_OK, S_OK, static_cast<IAudioClient*>(&audioClient));
    // ActivateCompleted runs on this thread while the test thread waits, as the service may call
    // it.
    std::thread service([&] { handler.ActivateCompleted(&operation); });
    const DWORD waited = WaitForSingleObject(handler.doneEvent, 10000);
    // The acquire load comes before client is read, and client is read only when the result did
    // not fail.
    const HRESULT result = handler.activateResult.load(std::memory_order_acquire);
    IAudioClient* const client = FAILED(result) ? nullptr : handler.client;
    // Joined before any ASSERT can return, because a std::thread destroyed while still joinable
    // ends the program.
    service.join();
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(client, static_cast<IAudioClient*>(&audioClient));
}

} // namespace
} // namespace sonwick
