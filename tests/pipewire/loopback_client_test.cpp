#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "pipewire_session.h"
#include "platform/audio.h"
#include "platform/kernel.h"
#include "tone_analysis.h"

namespace sonwick::test {
namespace {

constexpr WAVEFORMATEX kCaptureFormat{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
constexpr DWORD kLoopbackFlags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
constexpr REFERENCE_TIME kBufferDuration = 2'000'000;
const auto kOwnPid = static_cast<std::uint32_t>(::getpid());

// The audio service reads PipeWire's variables from this process's own environment.
class SessionEnvironment : public ::testing::Environment {
public:
    void SetUp() override { enterSession(); }
};
[[maybe_unused]] ::testing::Environment* const kSession = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

struct Releaser {
    void operator()(IUnknown* object) const { object->Release(); }
};
template <class Interface>
using Owned = std::unique_ptr<Interface, Releaser>;

// A completion handler with counted references, as the service may hold one past the call.
class Completion final : public IActivateAudioInterfaceCompletionHandler {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IActivateAudioInterfaceCompletionHandler)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation* operation) override
    {
        HRESULT result = E_FAIL;
        IUnknown* activated = nullptr;
        operation->GetActivateResult(&result, &activated);
        IAudioClient* client = nullptr;
        if (activated != nullptr) {
            activated->QueryInterface(IID_IAudioClient, reinterpret_cast<void**>(&client));
            activated->Release();
        }
        const std::lock_guard lock(mutex_);
        result_ = result;
        client_.reset(client);
        ++completions_;
        completed_.notify_all();
        return S_OK;
    }

    bool waitForCompletion(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return completed_.wait_for(lock, timeout, [this] { return completions_ > 0; });
    }
    HRESULT result()
    {
        const std::lock_guard lock(mutex_);
        return result_;
    }
    int completions()
    {
        const std::lock_guard lock(mutex_);
        return completions_;
    }
    Owned<IAudioClient> takeClient()
    {
        const std::lock_guard lock(mutex_);
        return std::move(client_);
    }

private:
    ~Completion() = default;

    std::atomic<ULONG> references_{1};
    std::mutex mutex_;
    std::condition_variable completed_;
    HRESULT result_ = E_FAIL;
    Owned<IAudioClient> client_;
    int completions_ = 0;
};

struct Request {
    const wchar_t* path = VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK;
    const IID* riid = &IID_IAudioClient;
    VARTYPE vt = VT_BLOB;
    ULONG size = 12;
    std::uint32_t type = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    std::uint32_t pid = kOwnPid;
    std::uint32_t mode = PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE;
};

struct Activation {
    HRESULT returned = E_FAIL;
    HRESULT result = E_FAIL;
    int completions = 0;
    Owned<IAudioClient> client;
};

Activation activate(const Request& request)
{
    // One field more than a record holds, so that a request for a longer record reads memory.
    std::uint32_t record[4] = {request.type, request.pid, request.mode, 0};
    PROPVARIANT params{};
    params.vt = request.vt;
    params.blob.cbSize = request.size;
    params.blob.pBlobData = reinterpret_cast<BYTE*>(record);

    Owned<Completion> handler(new Completion);
    IActivateAudioInterfaceAsyncOperation* operation = nullptr;
    Activation activation;
    activation.returned = ActivateAudioInterfaceAsync(request.path, *request.riid, &params, handler.get(), &operation);
    const Owned<IActivateAudioInterfaceAsyncOperation> ownedOperation(operation);
    if (SUCCEEDED(activation.returned))
        handler->waitForCompletion(std::chrono::milliseconds(6000));
    activation.result = handler->result();
    activation.completions = handler->completions();
    activation.client = handler->takeClient();
    return activation;
}

Owned<IAudioClient> activatedClient(const Request& request = {})
{
    Activation activation = activate(request);
    EXPECT_EQ(activation.result, S_OK);
    return std::move(activation.client);
}

struct RequestCase {
    const char* name;
    Request request;
    HRESULT result;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

Request with(const std::function<void(Request&)>& change)
{
    Request request;
    change(request);
    return request;
}

class ActivationRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ActivationRequest, CompletesOnceWithItsResult)
{
    const Activation activation = activate(GetParam().request);
    EXPECT_EQ(activation.returned, S_OK);
    EXPECT_EQ(activation.completions, 1);
    EXPECT_EQ(activation.result, GetParam().result);
    EXPECT_EQ(activation.client != nullptr, SUCCEEDED(GetParam().result));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ActivationRequest,
    ::testing::Values(RequestCase{"ProcessLoopback", Request{}, S_OK},
                      RequestCase{"IncludeTree",
                                  with([](Request& r) { r.mode = PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE; }),
                                  S_OK},
                      RequestCase{"OtherDevice", with([](Request& r) { r.path = L"VAD\\Other"; }), E_INVALIDARG},
                      RequestCase{"NotABlob", with([](Request& r) { r.vt = VT_EMPTY; }), E_INVALIDARG},
                      RequestCase{"ShortRecord", with([](Request& r) { r.size = 8; }), E_INVALIDARG},
                      RequestCase{"LongRecord", with([](Request& r) { r.size = 16; }), E_INVALIDARG},
                      RequestCase{"DefaultActivation", with([](Request& r) { r.type = 0; }), E_INVALIDARG},
                      RequestCase{"UnknownActivation", with([](Request& r) { r.type = 2; }), E_INVALIDARG},
                      RequestCase{"UnknownMode", with([](Request& r) { r.mode = 2; }), E_INVALIDARG},
                      RequestCase{"NotAnAudioClient", with([](Request& r) { r.riid = &IID_IAudioCaptureClient; }),
                                  E_NOINTERFACE}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Activation, NeedsAHandlerAndAnOperation)
{
    std::uint32_t record[3] = {AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK, kOwnPid, 0};
    PROPVARIANT params{};
    params.vt = VT_BLOB;
    params.blob.cbSize = sizeof record;
    params.blob.pBlobData = reinterpret_cast<BYTE*>(record);
    Owned<Completion> handler(new Completion);
    IActivateAudioInterfaceAsyncOperation* operation = nullptr;

    EXPECT_EQ(ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, IID_IAudioClient, &params, nullptr,
                                          &operation),
              E_INVALIDARG);
    EXPECT_EQ(operation, nullptr);
    EXPECT_EQ(ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, IID_IAudioClient, &params,
                                          handler.get(), nullptr),
              E_INVALIDARG);
    EXPECT_EQ(handler->completions(), 0);
}

struct InitializeCase {
    const char* name;
    AUDCLNT_SHAREMODE shareMode;
    DWORD flags;
    std::optional<WAVEFORMATEX> format;
    HRESULT result;
};

void PrintTo(const InitializeCase& c, std::ostream* out) { *out << c.name; }

WAVEFORMATEX formatWith(const std::function<void(WAVEFORMATEX&)>& change)
{
    WAVEFORMATEX format = kCaptureFormat;
    change(format);
    return format;
}

class InitializeRefusal : public ::testing::TestWithParam<InitializeCase> {};

// Each refusal leaves the client as it was: the capture format is still taken afterwards.
TEST_P(InitializeRefusal, LeavesTheClientUninitialised)
{
    const Owned<IAudioClient> client = activatedClient();
    ASSERT_NE(client, nullptr);
    const InitializeCase& c = GetParam();
    EXPECT_EQ(client->Initialize(c.shareMode, c.flags, kBufferDuration, 0, c.format ? &*c.format : nullptr, nullptr),
              c.result);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopbackFlags, kBufferDuration, 0, &kCaptureFormat, nullptr),
              S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitializeRefusal,
    ::testing::Values(
        InitializeCase{"Pcm16", AUDCLNT_SHAREMODE_SHARED, kLoopbackFlags,
                       formatWith([](WAVEFORMATEX& f) {
                           f.wFormatTag = WAVE_FORMAT_PCM;
                           f.wBitsPerSample = 16;
                           f.nBlockAlign = 4;
                           f.nAvgBytesPerSec = 192000;
                       }),
                       AUDCLNT_E_UNSUPPORTED_FORMAT},
        InitializeCase{"Mono", AUDCLNT_SHAREMODE_SHARED, kLoopbackFlags,
                       formatWith([](WAVEFORMATEX& f) {
                           f.nChannels = 1;
                           f.nBlockAlign = 4;
                           f.nAvgBytesPerSec = 192000;
                       }),
                       AUDCLNT_E_UNSUPPORTED_FORMAT},
        InitializeCase{"Rate44100", AUDCLNT_SHAREMODE_SHARED, kLoopbackFlags,
                       formatWith([](WAVEFORMATEX& f) {
                           f.nSamplesPerSec = 44100;
                           f.nAvgBytesPerSec = 352800;
                       }),
                       AUDCLNT_E_UNSUPPORTED_FORMAT},
        InitializeCase{"InconsistentBlockAlign", AUDCLNT_SHAREMODE_SHARED, kLoopbackFlags,
                       formatWith([](WAVEFORMATEX& f) { f.nBlockAlign = 4; }), AUDCLNT_E_UNSUPPORTED_FORMAT},
        InitializeCase{"Exclusive", AUDCLNT_SHAREMODE_EXCLUSIVE, kLoopbackFlags, kCaptureFormat,
                       AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED},
        InitializeCase{"UnknownFlag", AUDCLNT_SHAREMODE_SHARED, kLoopbackFlags | 0x1, kCaptureFormat, E_INVALIDARG},
        InitializeCase{"NoFormat", AUDCLNT_SHAREMODE_SHARED, kLoopbackFlags, std::nullopt, E_POINTER}),
    [](const auto& param) { return std::string(param.param.name); });

struct BufferCase {
    const char* name;
    REFERENCE_TIME duration;
    UINT32 frames;
};

void PrintTo(const BufferCase& c, std::ostream* out) { *out << c.name; }

class BufferSize : public ::testing::TestWithParam<BufferCase> {};

// At least what was asked, and at least one of PipeWire's largest quanta; at most 2 s.
TEST_P(BufferSize, HoldsWhatWasAsked)
{
    const Owned<IAudioClient> client = activatedClient();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopbackFlags, GetParam().duration, 0, &kCaptureFormat,
                                 nullptr),
              S_OK);
    UINT32 frames = 0;
    EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
    EXPECT_EQ(frames, GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(Table, BufferSize,
                         ::testing::Values(BufferCase{"TwoHundredMilliseconds", 2'000'000, 9600},
                                           BufferCase{"NoneAsked", 0, 8192},
                                           BufferCase{"FiveSeconds", 50'000'000, 96000}),
                         [](const auto& param) { return std::string(param.param.name); });

// A client, its capture client and its event, as a sequence of calls leaves them.
struct ClientState {
    explicit ClientState(Owned<IAudioClient> activated) : client(std::move(activated)) {}
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;

    Owned<IAudioClient> client;
    Owned<IAudioCaptureClient> capture;
    HANDLE event = nullptr;

    ~ClientState()
    {
        capture.reset();
        client.reset();
        if (event != nullptr)
            CloseHandle(event);
    }
};

struct Step {
    const char* name;
    std::function<HRESULT(ClientState&)> call;
    HRESULT result;
};

HRESULT initializeWith(ClientState& state, DWORD flags)
{
    return state.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, &kCaptureFormat, nullptr);
}

HRESULT setEvent(ClientState& state)
{
    if (state.event == nullptr)
        state.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return state.client->SetEventHandle(state.event);
}

HRESULT getCaptureClient(ClientState& state)
{
    IAudioCaptureClient* capture = nullptr;
    const HRESULT result = state.client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture));
    state.capture.reset(capture);
    return result;
}

// Initialises the client for event callbacks, gives it its event, takes its capture service and
// starts it, as the tool sets it up; the first call that fails says how.
HRESULT startEventDriven(ClientState& state)
{
    HRESULT result = initializeWith(state, kLoopbackFlags);
    if (SUCCEEDED(result))
        result = setEvent(state);
    if (SUCCEEDED(result))
        result = getCaptureClient(state);
    if (SUCCEEDED(result))
        result = state.client->Start();
    return result;
}

// A request for the sound of a tree: by default this process's, whose children the players are.
Request includingTreeOf(long pid = kOwnPid)
{
    Request request;
    request.pid = static_cast<std::uint32_t>(pid);
    request.mode = PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
    return request;
}

void runSteps(const std::vector<Step>& steps)
{
    ClientState state(activatedClient());
    ASSERT_NE(state.client, nullptr);
    for (const Step& step : steps)
        EXPECT_EQ(step.call(state), step.result) << step.name;
}

const Step kBeforeInitialize[] = {
    {"GetBufferSize", [](ClientState& s) { UINT32 f = 0; return s.client->GetBufferSize(&f); }, AUDCLNT_E_NOT_INITIALIZED},
    {"GetCurrentPadding", [](ClientState& s) { UINT32 f = 0; return s.client->GetCurrentPadding(&f); },
     AUDCLNT_E_NOT_INITIALIZED},
    {"SetEventHandle", setEvent, AUDCLNT_E_NOT_INITIALIZED},
    {"GetService", getCaptureClient, AUDCLNT_E_NOT_INITIALIZED},
    {"Start", [](ClientState& s) { return s.client->Start(); }, AUDCLNT_E_NOT_INITIALIZED},
    {"Stop", [](ClientState& s) { return s.client->Stop(); }, AUDCLNT_E_NOT_INITIALIZED},
    {"Reset", [](ClientState& s) { return s.client->Reset(); }, AUDCLNT_E_NOT_INITIALIZED},
    {"GetMixFormat", [](ClientState& s) { WAVEFORMATEX* f = nullptr; return s.client->GetMixFormat(&f); }, E_NOTIMPL},
};

TEST(AudioClient, AnswersEventDrivenCallsInAnyOrder)
{
    std::vector<Step> steps(std::begin(kBeforeInitialize), std::end(kBeforeInitialize));
    const std::vector<Step> after = {
        {"Initialize", [](ClientState& s) { return initializeWith(s, kLoopbackFlags); }, S_OK},
        {"Initialize again", [](ClientState& s) { return initializeWith(s, kLoopbackFlags); },
         AUDCLNT_E_ALREADY_INITIALIZED},
        {"Start without an event", [](ClientState& s) { return s.client->Start(); }, AUDCLNT_E_EVENTHANDLE_NOT_SET},
        {"SetEventHandle(null)", [](ClientState& s) { return s.client->SetEventHandle(nullptr); }, E_INVALIDARG},
        {"SetEventHandle", setEvent, S_OK},
        {"GetService(IAudioClient)",
         [](ClientState& s) { void* o = nullptr; return s.client->GetService(IID_IAudioClient, &o); }, E_NOINTERFACE},
        {"GetService(IAudioCaptureClient)", getCaptureClient, S_OK},
        {"GetBuffer with nothing captured",
         [](ClientState& s) {
             BYTE* data = nullptr;
             UINT32 frames = 0;
             DWORD flags = 0;
             return s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
         },
         AUDCLNT_S_BUFFER_EMPTY},
        {"ReleaseBuffer before GetBuffer", [](ClientState& s) { return s.capture->ReleaseBuffer(0); },
         AUDCLNT_E_OUT_OF_ORDER},
        {"Start", [](ClientState& s) { return s.client->Start(); }, S_OK},
        {"Start again", [](ClientState& s) { return s.client->Start(); }, AUDCLNT_E_NOT_STOPPED},
        {"Reset while running", [](ClientState& s) { return s.client->Reset(); }, AUDCLNT_E_NOT_STOPPED},
        {"Stop", [](ClientState& s) { return s.client->Stop(); }, S_OK},
        {"Stop again", [](ClientState& s) { return s.client->Stop(); }, S_FALSE},
        {"Reset", [](ClientState& s) { return s.client->Reset(); }, S_OK},
        {"Start after Stop", [](ClientState& s) { return s.client->Start(); }, S_OK},
    };
    steps.insert(steps.end(), after.begin(), after.end());
    runSteps(steps);
}

// Without event callbacks the client is polled: it takes no event and starts without one.
TEST(AudioClient, AnswersPolledCalls)
{
    runSteps({
        {"Initialize", [](ClientState& s) { return initializeWith(s, AUDCLNT_STREAMFLAGS_LOOPBACK); }, S_OK},
        {"SetEventHandle", setEvent, AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED},
        {"Start", [](ClientState& s) { return s.client->Start(); }, S_OK},
        {"Stop", [](ClientState& s) { return s.client->Stop(); }, S_OK},
    });
}

std::optional<unsigned> ourNodeId()
{
    for (const GraphObject& node : listGraph("Node")) {
        if (node.prop("node.name") == "brivane-sonwick")
            return node.id;
    }
    return std::nullopt;
}

std::size_t linksInto(unsigned node)
{
    std::size_t links = 0;
    for (const GraphObject& link : listGraph("Link"))
        links += link.prop("link.input.node") == std::to_string(node) ? 1u : 0u;
    return links;
}

bool hasClientOfThisProcess()
{
    for (const GraphObject& client : listGraph("Client")) {
        if (client.prop("pipewire.sec.pid") == std::to_string(kOwnPid))
            return true;
    }
    return false;
}

// Polls, at most a few seconds, until the graph shows what is wanted.
bool eventually(const std::function<bool()>& wanted)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (wanted())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return wanted();
}

// Start links the target's stream, channel by channel; Stop takes the links away; the last
// release takes everything else of ours out of the daemon.
TEST(AudioClient, LeavesNothingOfItsOwnInTheDaemon)
{
    const Player target(toneFile(440, 0.5, 8));
    ASSERT_TRUE(target.started());
    ClientState state(activatedClient(includingTreeOf(target.pid())));
    ASSERT_NE(state.client, nullptr);
    ASSERT_EQ(startEventDriven(state), S_OK);

    const std::optional<unsigned> node = ourNodeId();
    ASSERT_TRUE(node.has_value());
    EXPECT_TRUE(eventually([&] { return linksInto(*node) == 2; })) << linksInto(*node) << " links";
    ASSERT_EQ(WaitForSingleObject(state.event, 3000), WAIT_OBJECT_0) << "no packet";
    UINT32 frames = 0;
    EXPECT_EQ(state.capture->GetNextPacketSize(&frames), S_OK);
    EXPECT_GT(frames, 0u);

    EXPECT_EQ(state.client->Stop(), S_OK);
    EXPECT_EQ(linksInto(*node), 0u);
    EXPECT_EQ(ourNodeId(), node) << "the stream stays until the client goes";

    state.capture.reset();
    state.client.reset();
    EXPECT_TRUE(eventually([] { return !ourNodeId() && !hasClientOfThisProcess(); }));
}

// Leaves the session's audio server running, whatever the test did to it.
struct AudioServerBack {
    ~AudioServerBack()
    {
        if (!sessionProcessRuns("pipewire"))
            startAudioServer();
    }
};

// The capture client's calls as the capture loop makes them, for that long: every one succeeds,
// and what is handed out is silence, as time passes.
void expectOnlySilenceAndNoFailure(IAudioCaptureClient& capture, IAudioClient& client,
                                   std::chrono::milliseconds length)
{
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
        UINT32 frames = 1;
        EXPECT_EQ(capture.GetNextPacketSize(&frames), S_OK);
        BYTE* data = nullptr;
        DWORD flags = 0;
        UINT32 handed = 0;
        // Silence may have come due since the size was asked for.
        const HRESULT got = capture.GetBuffer(&data, &handed, &flags, nullptr, nullptr);
        if (got == S_OK) {
            EXPECT_NE(flags & AUDCLNT_BUFFERFLAGS_SILENT, 0u) << "sound from a daemon that is gone";
            EXPECT_EQ(capture.ReleaseBuffer(handed), S_OK);
        } else {
            EXPECT_EQ(got, AUDCLNT_S_BUFFER_EMPTY);
            EXPECT_EQ(frames, 0u);
        }
        UINT32 padding = 1;
        EXPECT_EQ(client.GetCurrentPadding(&padding), S_OK);
        EXPECT_EQ(padding, 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

struct Drained {
    UINT32 sound = 0;
    UINT32 silence = 0; // handed out for time that passed without sound
};

// Takes every packet there is.
Drained drainPackets(IAudioCaptureClient& capture)
{
    Drained drained;
    UINT32 next = 0;
    while (capture.GetNextPacketSize(&next) == S_OK && next != 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (capture.GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK)
            break;
        ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 ? drained.silence : drained.sound) += frames;
        capture.ReleaseBuffer(frames);
    }
    return drained;
}

// While nothing plays, the reader is woken for the silence of the time that passes, a few times
// a second, and long before it would give up waiting (half a second): what it is handed follows
// the clock.
TEST(AudioClient, HandsOutSilenceAsTimePassesWhileNothingPlays)
{
    ClientState state(activatedClient(includingTreeOf()));
    ASSERT_NE(state.client, nullptr);
    ASSERT_EQ(startEventDriven(state), S_OK);
    const auto began = std::chrono::steady_clock::now();
    int wakes = 0;
    int waitsOutOfPatience = 0;
    Drained drained;
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(2)) {
        if (WaitForSingleObject(state.event, 500) != WAIT_OBJECT_0) {
            ++waitsOutOfPatience;
            continue;
        }
        ++wakes;
        const Drained now = drainPackets(*state.capture);
        drained.sound += now.sound;
        drained.silence += now.silence;
    }
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(waitsOutOfPatience, 0);
    EXPECT_EQ(drained.sound, 0u);
    EXPECT_NEAR(static_cast<double>(drained.silence) / kRate, ran - 0.15, 0.2) << "after " << ran << " s";
    EXPECT_LE(wakes, static_cast<int>(5 * ran) + 1);
    EXPECT_EQ(state.client->Stop(), S_OK);
}

// The daemon goes away under a started client: its calls go on succeeding with nothing to hand
// out, what it held from before is gone, and once a daemon is back it captures there, from a
// player that started on the new daemon, without being started again.
TEST(AudioClient, StaysUsableWhileTheDaemonIsAwayAndCapturesAgainAfter)
{
    const AudioServerBack serverBack;
    const Player before(toneFile(440, 0.5, 8));
    ASSERT_TRUE(before.started());
    // The players are this process's children, before the break and after.
    ClientState state(activatedClient(includingTreeOf()));
    ASSERT_NE(state.client, nullptr);
    ASSERT_EQ(startEventDriven(state), S_OK);
    ASSERT_EQ(WaitForSingleObject(state.event, 3000), WAIT_OBJECT_0) << "no packet before the break";

    ASSERT_TRUE(stopAudioServer());
    // What was captured up to the break is left unread, then the client has time to see it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    expectOnlySilenceAndNoFailure(*state.capture, *state.client, std::chrono::milliseconds(1000));

    ASSERT_TRUE(startAudioServer());
    const Player after(toneFile(440, 0.5, 8));
    ASSERT_TRUE(after.started());
    UINT32 captured = 0;
    for (int wait = 0; wait < 20 && captured == 0; ++wait) {
        if (WaitForSingleObject(state.event, 500) == WAIT_OBJECT_0)
            captured = drainPackets(*state.capture).sound;
    }
    EXPECT_GT(captured, 0u) << "nothing captured from the new daemon";
    EXPECT_EQ(state.client->Stop(), S_OK);
}

// At a quantum much smaller than a 10 ms block, the reader is woken when its block is complete,
// not at every quantum; when the stream stops, the frames short of a block are handed over
// all the same: once the reader has waited a second in vain, none is left in the client.
TEST(AudioClient, WakesTheReaderOnceABlockAndHandsOverWhatIsLeftWhenTheStreamStops)
{
    const ForcedQuantum quantum(128);
    const Player target(toneFile(440, 0.5, 1.5));
    ASSERT_TRUE(target.started());
    ClientState state(activatedClient(includingTreeOf(target.pid())));
    ASSERT_NE(state.client, nullptr);
    ASSERT_EQ(startEventDriven(state), S_OK);

    // While no sound comes, the reader is woken now and then for the silence of the time that
    // passed: the wait ends once a second has brought none.
    UINT32 frames = 0;
    int wakes = 0;
    const auto began = std::chrono::steady_clock::now();
    auto lastSound = began;
    while (std::chrono::steady_clock::now() - lastSound < std::chrono::seconds(1) &&
           WaitForSingleObject(state.event, 1000) == WAIT_OBJECT_0 && wakes < 10000) {
        ++wakes;
        const UINT32 sound = drainPackets(*state.capture).sound;
        frames += sound;
        if (sound > 0)
            lastSound = std::chrono::steady_clock::now();
    }
    ASSERT_GT(frames, UINT32{kRate / 2}) << "the tone was hardly captured";
    // At every quantum it would be 3.75 wakes a block; a quantum the loaded machine ran late
    // may add a wake now and then, and the wake-ups for silence come at most four a second.
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LE(wakes, 2 * static_cast<int>(frames / 480) + 5 + static_cast<int>(4 * ran) + 1) << frames << " frames";
    UINT32 padding = 1;
    EXPECT_EQ(state.client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, 0u) << "frames left unannounced after " << frames;
    EXPECT_EQ(state.client->Stop(), S_OK);
}

} // namespace
} // namespace sonwick::test
