/*
 * Implements the simulated audio client, capture client and foreign object as COM objects that
 * count references and free themselves at zero. SimulatedClient builds a PacketSource from the
 * script's packets and repeat flag and shares it with the simulation through track. It also passes
 * the source to each capture client that GetService makes, so all of them read one queue. Start
 * needs a successful Initialize with the one accepted format and a prior SetEventHandle; Stop and
 * the destructor end delivery. Recorded calls log first, and those with a scripted failure return
 * it ahead of their state checks.
 */
#include "simulated_client.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "simulation.h"

namespace sonwick::sim {
namespace {

// The one stream format the simulated service takes, as the process-loopback device does.
constexpr WORD kFloatFormat = 3;
constexpr WORD kChannels = 2;
constexpr DWORD kFramesPerSecond = 48000;
constexpr WORD kBitsPerSample = 32;
constexpr UINT32 kBufferFrames = 9600; // 200 ms

// Prints the seven WAVEFORMATEX fields in declaration order, so the record shows exactly what
// Initialize received.
std::string describeFormat(const WAVEFORMATEX* format)
{
    if (format == nullptr)
        return "none";
    char text[96];
    std::snprintf(text, sizeof text, "%u,%u,%lu,%lu,%u,%u,%u", unsigned{format->wFormatTag},
                  unsigned{format->nChannels}, static_cast<unsigned long>(format->nSamplesPerSec),
                  static_cast<unsigned long>(format->nAvgBytesPerSec), unsigned{format->nBlockAlign},
                  unsigned{format->wBitsPerSample}, unsigned{format->cbSize});
    return text;
}

bool isTheStreamFormat(const WAVEFORMATEX& format)
{
    // Accepts only the one format, with consistent derived fields: nBlockAlign must be 2 × 32 / 8
    // = 8 and nAvgBytesPerSec 48,000 × 8 = 384,000. cbSize is not looked at.
    return format.wFormatTag == kFloatFormat && format.nChannels == kChannels &&
           format.nSamplesPerSec == kFramesPerSecond && format.wBitsPerSample == kBitsPerSample &&
           format.nBlockAlign == kChannels * kBitsPerSample / 8 &&
           format.nAvgBytesPerSec == kFramesPerSecond * format.nBlockAlign;
}

// Describes the event as it is handed over: whether it starts unsignalled and whether a wait
// resets it. Leaves it as it found it, unsignalled.
std::string describeEvent(HANDLE event)
{
    if (event == nullptr)
        return "null";
    std::string text = WaitForSingleObject(event, 0) == WAIT_TIMEOUT ? "unsignalled" : "signalled";
    // Signals, waits once with zero timeout and checks again. An auto-reset event is cleared by
    // the satisfied wait, so the third wait times out. A manual-reset one stays signalled and is
    // reset by hand.
    SetEvent(event);
    WaitForSingleObject(event, 0);
    const bool reset = WaitForSingleObject(event, 0) == WAIT_TIMEOUT;
    if (!reset)
        ResetEvent(event);
    return std::string(reset ? "auto-reset," : "manual-reset,") + text;
}

std::string nameOf(REFIID riid)
{
    // The two ids the program asks for print by name. Any other prints in braced GUID form, so an
    // unexpected request is still readable in the record.
    if (IsEqualGUID(riid, IID_IAudioCaptureClient))
        return "IAudioCaptureClient";
    if (IsEqualGUID(riid, IID_IAudioClient))
        return "IAudioClient";
    char text[48];
    std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long>(riid.Data1), unsigned{riid.Data2}, unsigned{riid.Data3},
                  unsigned{riid.Data4[0]}, unsigned{riid.Data4[1]}, unsigned{riid.Data4[2]},
                  unsigned{riid.Data4[3]}, unsigned{riid.Data4[4]}, unsigned{riid.Data4[5]},
                  unsigned{riid.Data4[6]}, unsigned{riid.Data4[7]});
    return text;
}

std::string teardownLine(const char* what)
{
    return std::string(what) + " event=" + Simulation::instance().packetEventState();
}

template <typename Object>
HRESULT answerFor(Object* self, REFIID riid, const IID& own, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, own)) {
        *object = self;
        self->AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

} // namespace

SimulatedClient* SimulatedClient::create() { return new SimulatedClient(); }

// The source is also given to the simulation through track, so the shared_ptr keeps it alive past
// this client while a capture client or the simulation holds it.
SimulatedClient::SimulatedClient()
    : source_(std::make_shared<PacketSource>(Simulation::instance().script().packets,
                                             Simulation::instance().script().repeatPackets))
{
    Simulation::instance().created(ObjectKind::audioClient);
    Simulation::instance().track(source_);
}

SimulatedClient::~SimulatedClient()
{
    // A client released while running stops, as the real service's would.
    source_->stop();
    // Stopping comes before this line, so the logged event state is the one after delivery has
    // ended.
    Simulation::instance().record(teardownLine("IAudioClient freed"));
    Simulation::instance().freed(ObjectKind::audioClient);
}

HRESULT SimulatedClient::QueryInterface(REFIID riid, void** object)
{
    return answerFor(static_cast<IAudioClient*>(this), riid, IID_IAudioClient, object);
}

ULONG SimulatedClient::AddRef() { return ++references_; }

ULONG SimulatedClient::Release()
{
    // The count left comes from the decrement itself, since references_ must not be read once
    // delete this has run.
    const ULONG left = --references_;
    if (left == 0)
        delete this;
    return left;
}

HRESULT SimulatedClient::Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                                    REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID sessionGuid)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "Initialize share=%d flags=0x%08lx duration=%" PRId64 " periodicity=%" PRId64 " format=%s session=%s",
                  static_cast<int>(shareMode), static_cast<unsigned long>(streamFlags),
                  static_cast<std::int64_t>(bufferDuration), static_cast<std::int64_t>(periodicity),
                  describeFormat(format).c_str(), sessionGuid == nullptr ? "none" : "given");
    Simulation::instance().record(text);
    // A scripted failure is returned before any state check, so it applies even to a second or
    // malformed call. initialized_ is only set by a call whose format passes isTheStreamFormat.
    if (const auto failure = Simulation::instance().script().failureOf(ClientCall::initialize))
        return *failure;
    if (initialized_)
        return AUDCLNT_E_ALREADY_INITIALIZED;
    if (format == nullptr)
        return E_POINTER;
    if (!isTheStreamFormat(*format))
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    initialized_ = true;
    return S_OK;
}

HRESULT SimulatedClient::GetBufferSize(UINT32* bufferFrames)
{
    if (bufferFrames == nullptr)
        return E_POINTER;
    if (!initialized_)
        return AUDCLNT_E_NOT_INITIALIZED;
    *bufferFrames = kBufferFrames;
    return S_OK;
}

HRESULT SimulatedClient::GetStreamLatency(REFERENCE_TIME* latency)
{
    if (latency == nullptr)
        return E_POINTER;
    *latency = 100000;
    return S_OK;
}

HRESULT SimulatedClient::GetCurrentPadding(UINT32* paddingFrames)
{
    if (paddingFrames == nullptr)
        return E_POINTER;
    *paddingFrames = source_->nextPacketFrames();
    return S_OK;
}

HRESULT SimulatedClient::IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX* format, WAVEFORMATEX** closestMatch)
{
    if (closestMatch != nullptr)
        *closestMatch = nullptr;
    if (format == nullptr)
        return E_POINTER;
    return isTheStreamFormat(*format) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
}

// The process-loopback device has no mix format of its own to offer.
HRESULT SimulatedClient::GetMixFormat(WAVEFORMATEX** deviceFormat)
{
    if (deviceFormat != nullptr)
        *deviceFormat = nullptr;
    return E_NOTIMPL;
}

HRESULT SimulatedClient::GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod)
{
    // In 100-ns units this is a 10 ms default and a 3 ms minimum. A null pointer is skipped rather
    // than refused.
    if (defaultPeriod != nullptr)
        *defaultPeriod = 100000;
    if (minimumPeriod != nullptr)
        *minimumPeriod = 30000;
    return S_OK;
}

HRESULT SimulatedClient::Start()
{
    Simulation::instance().record("Start");
    // The checks run in a fixed order: scripted failure, Initialize, event set, not already
    // started. A call that fails several of them returns the first.
    if (const auto failure = Simulation::instance().script().failureOf(ClientCall::start))
        return *failure;
    if (!initialized_)
        return AUDCLNT_E_NOT_INITIALIZED;
    if (!eventSet_)
        return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    if (started_)
        return AUDCLNT_E_NOT_STOPPED;
    started_ = true;
    source_->start();
    return S_OK;
}

HRESULT SimulatedClient::Stop()
{
    // Recorded with the event state before delivery stops. A client never started gets S_FALSE and
    // its source is left alone.
    Simulation::instance().record(teardownLine("Stop"));
    if (!initialized_)
        return AUDCLNT_E_NOT_INITIALIZED;
    if (!started_)
        return S_FALSE;
    source_->stop();
    started_ = false;
    return S_OK;
}

HRESULT SimulatedClient::Reset() { return started_ ? AUDCLNT_E_NOT_STOPPED : S_OK; }

HRESULT SimulatedClient::SetEventHandle(HANDLE eventHandle)
{
    // Recording, probing and watching the event all come before the scripted failure and the state
    // checks. So even a failing or premature call leaves the event described and watched by the
    // simulation.
    Simulation::instance().record("SetEventHandle event=" + describeEvent(eventHandle));
    if (eventHandle != nullptr)
        Simulation::instance().watchPacketEvent(eventHandle);
    if (const auto failure = Simulation::instance().script().failureOf(ClientCall::setEventHandle))
        return *failure;
    if (!initialized_)
        return AUDCLNT_E_NOT_INITIALIZED;
    if (eventHandle == nullptr)
        return E_INVALIDARG;
    // The event reaches the source, and eventSet_ is set, only when every check has passed, which
    // is what Start requires.
    source_->setEvent(eventHandle);
    eventSet_ = true;
    return S_OK;
}

HRESULT SimulatedClient::GetService(REFIID riid, void** service)
{
    Simulation::instance().record("GetService iid=" + nameOf(riid));
    if (service == nullptr)
        return E_POINTER;
    *service = nullptr;
    if (const auto failure = Simulation::instance().script().failureOf(ClientCall::getService))
        return *failure;
    if (!initialized_)
        return AUDCLNT_E_NOT_INITIALIZED;
    if (!IsEqualGUID(riid, IID_IAudioCaptureClient))
        return E_NOINTERFACE;
    if (Simulation::instance().script().serviceWithoutCaptureClient)
        return S_OK;
    *service = static_cast<IAudioCaptureClient*>(SimulatedCaptureClient::create(source_));
    return S_OK;
}

SimulatedCaptureClient* SimulatedCaptureClient::create(std::shared_ptr<PacketSource> source)
{
    return new SimulatedCaptureClient(std::move(source));
}

SimulatedCaptureClient::SimulatedCaptureClient(std::shared_ptr<PacketSource> source) : source_(std::move(source))
{
    Simulation::instance().created(ObjectKind::captureClient);
}

SimulatedCaptureClient::~SimulatedCaptureClient()
{
    Simulation::instance().record(teardownLine("IAudioCaptureClient freed"));
    Simulation::instance().freed(ObjectKind::captureClient);
}

HRESULT SimulatedCaptureClient::QueryInterface(REFIID riid, void** object)
{
    return answerFor(static_cast<IAudioCaptureClient*>(this), riid, IID_IAudioCaptureClient, object);
}

ULONG SimulatedCaptureClient::AddRef() { return ++references_; }

ULONG SimulatedCaptureClient::Release()
{
    const ULONG left = --references_;
    if (left == 0)
        delete this;
    return left;
}

HRESULT SimulatedCaptureClient::GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags, UINT64* devicePosition,
                                          UINT64* qpcPosition)
{
    // Both positions are reported as zero. The packet and the result code come from takePacket.
    if (devicePosition != nullptr)
        *devicePosition = 0;
    if (qpcPosition != nullptr)
        *qpcPosition = 0;
    return source_->takePacket(data, framesToRead, flags);
}

// Passes the frame count straight to givePacketBack, whose result is returned.
HRESULT SimulatedCaptureClient::ReleaseBuffer(UINT32 framesRead) { return source_->givePacketBack(framesRead); }

HRESULT SimulatedCaptureClient::GetNextPacketSize(UINT32* framesInNextPacket)
{
    if (framesInNextPacket == nullptr)
        return E_POINTER;
    *framesInNextPacket = source_->nextPacketFrames();
    return S_OK;
}

ForeignObject* ForeignObject::create() { return new ForeignObject(); }

ForeignObject::ForeignObject() { Simulation::instance().created(ObjectKind::foreign); }

ForeignObject::~ForeignObject() { Simulation::instance().freed(ObjectKind::foreign); }

HRESULT ForeignObject::QueryInterface(REFIID riid, void** object)
{
    // Passing IID_IUnknown as its own id makes both tests in answerFor the same, so only IUnknown
    // is answered.
    return answerFor(static_cast<IUnknown*>(this), riid, IID_IUnknown, object);
}

ULONG ForeignObject::AddRef() { return ++references_; }

ULONG ForeignObject::Release()
{
    const ULONG left = --references_;
    if (left == 0)
        delete this;
    return left;
}

} // namespace sonwick::sim
