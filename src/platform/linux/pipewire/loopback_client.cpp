#include "platform/linux/pipewire/loopback_client.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "platform/linux/kernel_object.h"

namespace sonwick::platform::pipewire {
namespace {

using std::chrono::milliseconds;

// While the daemon is away, how often the reconnection thread tries to reach one: often enough
// that the sound is back soon after a restart, seldom enough that a daemon that stays away
// costs next to nothing. While connected, the thread sleeps until the connection breaks.
constexpr DWORD kReconnectPauseMs = 500;
// How long a daemon that answers gets to answer in full: the daemon and its session manager of
// a session that has just started are busy.
constexpr milliseconds kReconnectTimeout{5000};
// A daemon that has just started may answer before its session manager has connected, which
// sets up the ports of our stream when there is one: one that was there before is waited for.
constexpr milliseconds kSessionManagerWait{3000};
// A PipeWire whose graph has no audio at all (no device, not even a virtual one, no stream, no
// JACK client) is one that serves video only, while another sound server (PulseAudio) plays the
// sound: a capture there would write silence for ever and tell its caller nothing. The
// activation fails instead, with the code Windows gives where there is no audio device. A
// session that is still starting (a desktop's login, where the tool may come before the session
// manager has made the devices) gets this long for its first audio node, within the activation's
// own time.
constexpr milliseconds kFirstAudioNodeWait{2000};

constexpr DWORD kKnownStreamFlags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                    AUDCLNT_STREAMFLAGS_NOPERSIST | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                    AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

constexpr DWORD kRate = 48000;
constexpr REFERENCE_TIME kUnitsPerSecond = 10'000'000; // REFERENCE_TIME counts 100 ns
constexpr REFERENCE_TIME kPacketPeriod = kUnitsPerSecond * CaptureRing::kPacketFrames / kRate;
// The ring holds at least one of PipeWire's largest quanta (8192 frames by default), so that a
// quantum never overflows it by itself, and at most 2 s.
constexpr std::uint32_t kMinimumRingFrames = 8192;
constexpr std::uint32_t kMaximumRingFrames = 2 * kRate;

bool isCaptureFormat(const WAVEFORMATEX& format)
{
    return format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && format.nChannels == CaptureRing::kChannels &&
           format.nSamplesPerSec == kRate && format.wBitsPerSample == 32 &&
           format.nBlockAlign == CaptureRing::kFrameBytes && format.nAvgBytesPerSec == kRate * CaptureRing::kFrameBytes;
}

std::uint32_t ringFramesFor(REFERENCE_TIME bufferDuration)
{
    const REFERENCE_TIME asked = std::clamp<REFERENCE_TIME>(bufferDuration, 0, kUnitsPerSecond * 2);
    const auto frames = static_cast<std::uint32_t>((asked * kRate + kUnitsPerSecond - 1) / kUnitsPerSecond);
    return std::clamp(frames, kMinimumRingFrames, kMaximumRingFrames);
}

// A performance-counter position in 100 ns units, as Windows gives it.
UINT64 performanceCounterNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<UINT64>(now.tv_sec) * 10'000'000u + static_cast<UINT64>(now.tv_nsec) / 100u;
}

// How long the capture loop waits for a packet before it writes silence instead.
constexpr milliseconds kReaderPatience{500};
// How long after the reader last found nothing it is woken, if nothing woke it: well within its
// patience, so that the silence it takes keeps the output in time and its own never comes.
constexpr milliseconds kAlarmInterval{250};

std::int64_t monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A silent packet's frames, for a reader that looks at them all the same.
const float kSilentFrames[CaptureRing::kPacketFrames * CaptureRing::kChannels] = {};

bool isEvent(HANDLE handle) { return objectOfKind(handle, KernelObject::Kind::event) != nullptr; }

} // namespace

LoopbackClient::LoopbackClient(LoopbackTarget target) : target_(target) {}

LoopbackClient::~LoopbackClient()
{
    // The reconnection thread uses the session and the ring: it ends before they are freed.
    stopReconnecting();
    session_.reset();
    alarm_.reset();
    if (stopEvent_ != nullptr)
        CloseHandle(stopEvent_);
}

HRESULT LoopbackClient::create(LoopbackTarget target, std::chrono::steady_clock::time_point answerBy,
                               LoopbackClient** client)
{
    *client = nullptr;
    auto* created = new (std::nothrow) LoopbackClient(target);
    if (created == nullptr)
        return E_OUTOFMEMORY;
    // Only what proves the daemon there is done before the activation completes; the rest of
    // the set-up, which a busy session may slow down, belongs to Initialize, which nobody times.
    created->stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    created->alarm_ = ReaderAlarm::start(kAlarmInterval);
    HRESULT connected = created->stopEvent_ == nullptr || created->alarm_ == nullptr
                            ? E_OUTOFMEMORY
                            : CaptureSession::open(target, answerBy, &created->stopping_, created->session_);
    if (SUCCEEDED(connected))
        connected = created->session_->waitForAudio(std::min(answerBy, std::chrono::steady_clock::now() + kFirstAudioNodeWait));
    if (FAILED(connected)) {
        created->Release();
        return connected;
    }
    created->session_->signalWhenBroken(created->stopEvent_);
    *client = created;
    return S_OK;
}

HRESULT LoopbackClient::QueryInterface(REFIID riid, void** object)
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

ULONG LoopbackClient::AddRef() { return ++references_; }

ULONG LoopbackClient::Release()
{
    const ULONG left = --references_;
    if (left == 0)
        delete this;
    return left;
}

HRESULT LoopbackClient::Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                                   REFERENCE_TIME, const WAVEFORMATEX* format, LPCGUID)
{
    if (initialised())
        return AUDCLNT_E_ALREADY_INITIALIZED;
    if (format == nullptr)
        return E_POINTER;
    if (shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE)
        return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (shareMode != AUDCLNT_SHAREMODE_SHARED || (streamFlags & ~kKnownStreamFlags) != 0)
        return E_INVALIDARG;
    if (!isCaptureFormat(*format))
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    const HRESULT created = createStream(bufferDuration);
    if (SUCCEEDED(created))
        streamFlags_ = streamFlags;
    return created;
}

HRESULT LoopbackClient::createStream(REFERENCE_TIME bufferDuration)
{
    std::unique_ptr<CaptureRing> ring = CaptureRing::create(ringFramesFor(bufferDuration));
    if (ring == nullptr)
        return E_OUTOFMEMORY;
    // A failed stream is gone by the time addStream returns: nothing writes into the ring then.
    const HRESULT created = session_->addStream(*ring, milliseconds(0));
    if (FAILED(created))
        return created;
    hadSessionManager_ = session_->hasSessionManager();
    ring_ = std::move(ring);
    return S_OK;
}

HRESULT LoopbackClient::GetBufferSize(UINT32* bufferFrames)
{
    if (!initialised())
        return AUDCLNT_E_NOT_INITIALIZED;
    if (bufferFrames == nullptr)
        return E_POINTER;
    *bufferFrames = ring_->capacityFrames();
    return S_OK;
}

// The capture loop sees a packet at the earliest one packet after its first frame was played.
HRESULT LoopbackClient::GetStreamLatency(REFERENCE_TIME* latency)
{
    if (!initialised())
        return AUDCLNT_E_NOT_INITIALIZED;
    if (latency == nullptr)
        return E_POINTER;
    *latency = kPacketPeriod;
    return S_OK;
}

HRESULT LoopbackClient::GetCurrentPadding(UINT32* paddingFrames)
{
    if (!initialised())
        return AUDCLNT_E_NOT_INITIALIZED;
    if (paddingFrames == nullptr)
        return E_POINTER;
    *paddingFrames = ring_->framesReady();
    return S_OK;
}

HRESULT LoopbackClient::IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                          WAVEFORMATEX** closestMatch)
{
    if (closestMatch != nullptr)
        *closestMatch = nullptr;
    if (format == nullptr || (shareMode == AUDCLNT_SHAREMODE_SHARED && closestMatch == nullptr))
        return E_POINTER;
    if (shareMode != AUDCLNT_SHAREMODE_SHARED)
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    return isCaptureFormat(*format) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
}

// Windows' process-loopback client has no mix format of its own either: its callers name the
// format they want.
HRESULT LoopbackClient::GetMixFormat(WAVEFORMATEX** deviceFormat)
{
    if (deviceFormat != nullptr)
        *deviceFormat = nullptr;
    return E_NOTIMPL;
}

HRESULT LoopbackClient::GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod)
{
    if (defaultPeriod == nullptr && minimumPeriod == nullptr)
        return E_POINTER;
    if (defaultPeriod != nullptr)
        *defaultPeriod = kPacketPeriod;
    if (minimumPeriod != nullptr)
        *minimumPeriod = kPacketPeriod;
    return S_OK;
}

HRESULT LoopbackClient::Start()
{
    if (!initialised())
        return AUDCLNT_E_NOT_INITIALIZED;
    if (running_)
        return AUDCLNT_E_NOT_STOPPED;
    if (expectsEvent() && !eventSet_)
        return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    // A daemon that went away before the capture began is reported, as at the activation.
    if (session_ == nullptr)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (startedAt_.load(std::memory_order_relaxed) == 0)
        startedAt_.store(monotonicNow(), std::memory_order_release);
    const HRESULT started = session_->start();
    if (FAILED(started))
        return started;
    if (!startReconnecting()) {
        session_->stop();
        return E_OUTOFMEMORY;
    }
    alarm_->arm();
    running_ = true;
    return S_OK;
}

HRESULT LoopbackClient::Stop()
{
    if (!initialised())
        return AUDCLNT_E_NOT_INITIALIZED;
    if (!running_)
        return S_FALSE;
    alarm_->disarm();
    stopReconnecting();
    if (session_ != nullptr)
        session_->stop();
    running_ = false;
    return S_OK;
}

HRESULT LoopbackClient::Reset()
{
    if (!initialised())
        return AUDCLNT_E_NOT_INITIALIZED;
    if (running_)
        return AUDCLNT_E_NOT_STOPPED;
    if (ring_->holdingPacket())
        return AUDCLNT_E_BUFFER_OPERATION_PENDING;
    ring_->clear();
    return S_OK;
}

HRESULT LoopbackClient::SetEventHandle(HANDLE eventHandle)
{
    if (!initialised())
        return AUDCLNT_E_NOT_INITIALIZED;
    if (!expectsEvent())
        return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    if (!isEvent(eventHandle))
        return E_INVALIDARG;
    const std::lock_guard<std::mutex> held(sessionMutex_);
    packetEvent_ = eventHandle;
    alarm_->setEvent(eventHandle);
    if (session_ != nullptr)
        session_->setPacketEvent(eventHandle);
    eventSet_ = true;
    return S_OK;
}

bool LoopbackClient::startReconnecting()
{
    stopping_.store(false, std::memory_order_release);
    ResetEvent(stopEvent_);
    reconnecting_ = pthread_create(&reconnector_, nullptr, keepConnected, this) == 0;
    return reconnecting_;
}

// Ends the thread's pause at once, and any wait for a daemon within a few tens of milliseconds:
// a caller that stops the capture is not kept waiting for a daemon that is away.
void LoopbackClient::stopReconnecting()
{
    if (!reconnecting_)
        return;
    stopping_.store(true, std::memory_order_release);
    SetEvent(stopEvent_);
    pthread_join(reconnector_, nullptr);
    reconnecting_ = false;
    // The session's own waits, Stop's among them, count again.
    stopping_.store(false, std::memory_order_release);
}

void* LoopbackClient::keepConnected(void* client)
{
    static_cast<LoopbackClient*>(client)->keepConnectedUntilStopped();
    return nullptr;
}

// The stop event also tells of a broken connection: a wake-up without stopping_ set is that.
void LoopbackClient::keepConnectedUntilStopped()
{
    for (;;) {
        const bool connected = session_ != nullptr && !session_->broken();
        WaitForSingleObject(stopEvent_, connected ? INFINITE : kReconnectPauseMs);
        // Stop sets stopping_ before the event: a stop that this reset swallows is seen here.
        ResetEvent(stopEvent_);
        if (stopping_.load(std::memory_order_acquire))
            return;
        if (session_ != nullptr && !session_->broken())
            continue;
        if (session_ != nullptr)
            dropBrokenSession();
        reopenSession();
    }
}

void LoopbackClient::dropBrokenSession()
{
    std::unique_ptr<CaptureSession> broken;
    {
        const std::lock_guard<std::mutex> held(sessionMutex_);
        broken = std::move(session_);
    }
    // Freeing the session ends its stream, the ring's writer, first.
    broken.reset();
    // What the ring still holds was played before the break: the sound after the break must
    // not begin with it.
    ring_->dropUnread();
}

// A new session is made as the first was, and is only put in place once it captures.
void LoopbackClient::reopenSession()
{
    std::unique_ptr<CaptureSession> fresh;
    const auto answerBy = std::chrono::steady_clock::now() + kReconnectTimeout;
    if (FAILED(CaptureSession::open(target_, answerBy, &stopping_, fresh)))
        return;
    if (FAILED(fresh->addStream(*ring_, hadSessionManager_ ? kSessionManagerWait : milliseconds(0))))
        return;
    const std::lock_guard<std::mutex> held(sessionMutex_);
    fresh->setPacketEvent(packetEvent_);
    if (FAILED(fresh->start()))
        return;
    hadSessionManager_ = fresh->hasSessionManager();
    fresh->signalWhenBroken(stopEvent_);
    const bool processedByReader = fresh->capturesOnWaitingThread();
    session_ = std::move(fresh);
    // A capture loop that began its wait before has no part in the new stream, which it must run:
    // woken, it looks for packets in vain, which costs it nothing, and waits again through it.
    if (processedByReader && packetEvent_ != nullptr)
        SetEvent(packetEvent_);
}

HRESULT LoopbackClient::GetService(REFIID riid, void** service)
{
    if (service == nullptr)
        return E_POINTER;
    *service = nullptr;
    if (!initialised())
        return AUDCLNT_E_NOT_INITIALIZED;
    if (!IsEqualGUID(riid, IID_IAudioCaptureClient))
        return E_NOINTERFACE;
    auto* captureClient = new (std::nothrow) LoopbackCaptureClient(*this, *ring_, startedAt_, *alarm_);
    if (captureClient == nullptr)
        return E_OUTOFMEMORY;
    *service = static_cast<IAudioCaptureClient*>(captureClient);
    return S_OK;
}

LoopbackCaptureClient::LoopbackCaptureClient(IAudioClient& client, CaptureRing& ring,
                                             const std::atomic<std::int64_t>& startedAt, ReaderAlarm& alarm)
    : client_(client), ring_(ring), startedAt_(startedAt), alarm_(alarm)
{
    client_.AddRef();
}

LoopbackCaptureClient::~LoopbackCaptureClient() { client_.Release(); }

HRESULT LoopbackCaptureClient::QueryInterface(REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioCaptureClient)) {
        *object = static_cast<IAudioCaptureClient*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG LoopbackCaptureClient::AddRef() { return ++references_; }

ULONG LoopbackCaptureClient::Release()
{
    const ULONG left = --references_;
    if (left == 0)
        delete this;
    return left;
}

OutputTimeline* LoopbackCaptureClient::timeline()
{
    if (!timeline_) {
        const std::int64_t origin = startedAt_.load(std::memory_order_acquire);
        if (origin == 0)
            return nullptr;
        timeline_.emplace(origin);
        // The loop waits from the start before it ever looks, as it does after looking in vain.
        if (!lookedInVainAt_.has_value())
            lookedInVainAt_ = origin;
    }
    return &*timeline_;
}

// What the reader is owed before the ring's next frames: the silence that puts frames that
// follow a pause at their time, or, while nothing comes, the silence of the time that passed.
// A reader that waited in vain wrote silence of its own meanwhile, which counts. Frames after
// a pause are not handed out until the time they came is settled: a process call that ran late
// reads a later cycle's time, which the next quantum puts right.
void LoopbackCaptureClient::settleSilenceOwed()
{
    markSettlesWithin_.reset();
    if (holdingSilence_ || ring_.holdingPacket())
        return;
    OutputTimeline* output = timeline();
    if (const std::uint32_t bursts = readerBurstsSinceItLookedInVain()) {
        ring_.startReaderBlock();
        lookedInVainAt_.reset();
        silenceOwed_ = 0;
        if (output != nullptr)
            output->loopWroteBursts(bursts);
    }
    if (output == nullptr || silenceOwed_ != 0)
        return;
    markSettlesWithin_ = ring_.unsettledMarkAtReadPosition(monotonicNow());
    if (markSettlesWithin_.has_value()) {
        ring_.wakeReaderAtNextWrite();
        return;
    }
    if (const std::optional<std::int64_t> arrival = ring_.takeMarkAtReadPosition())
        silenceOwed_ = output->silenceBefore(*arrival);
    else if (ring_.framesReady() == 0)
        // Sound may reach us up to the longest arrival lag after its time: silence for the time
        // since then could put the output ahead of sound still on its way.
        silenceOwed_ = output->silenceWhileIdle(monotonicNow() - ring_.longestArrivalLag(), ring_.writtenFramesEndAt());
}

// The silence owed is handed out in packets of at most a block.
std::uint32_t LoopbackCaptureClient::silencePacketFrames() const
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(silenceOwed_, CaptureRing::kPacketFrames));
}

// The capture loop's thread: the next packet leaves the ring here, copied out whole, unless
// silence is owed first.
HRESULT LoopbackCaptureClient::GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags, UINT64* devicePosition,
                                         UINT64* qpcPosition)
{
    if (data == nullptr || framesToRead == nullptr || flags == nullptr)
        return E_POINTER;
    *data = nullptr;
    *framesToRead = 0;
    *flags = 0;
    if (holdingSilence_)
        return AUDCLNT_E_OUT_OF_ORDER;
    settleSilenceOwed();
    lookedInVainAt_.reset();
    if (silenceOwed_ != 0 && !ring_.holdingPacket()) {
        silenceHeld_ = silencePacketFrames();
        holdingSilence_ = true;
        *data = reinterpret_cast<BYTE*>(const_cast<float*>(kSilentFrames));
        *framesToRead = silenceHeld_;
        *flags = AUDCLNT_BUFFERFLAGS_SILENT;
        if (devicePosition != nullptr)
            *devicePosition = timeline_ ? timeline_->position() : 0;
        if (qpcPosition != nullptr)
            *qpcPosition = performanceCounterNow();
        return S_OK;
    }
    if (markSettlesWithin_.has_value())
        return AUDCLNT_S_BUFFER_EMPTY;
    CaptureRing::Packet packet;
    switch (ring_.take(packet)) {
    case CaptureRing::TakeResult::outOfOrder:
        return AUDCLNT_E_OUT_OF_ORDER;
    case CaptureRing::TakeResult::empty:
        return AUDCLNT_S_BUFFER_EMPTY;
    case CaptureRing::TakeResult::packet:
        break;
    }
    *data = reinterpret_cast<BYTE*>(packet.samples);
    *framesToRead = packet.frames;
    *flags = packet.discontinuity ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
    if (devicePosition != nullptr)
        *devicePosition = packet.position;
    if (qpcPosition != nullptr)
        *qpcPosition = performanceCounterNow();
    return S_OK;
}

HRESULT LoopbackCaptureClient::ReleaseBuffer(UINT32 framesRead)
{
    if (holdingSilence_) {
        if (framesRead != 0 && framesRead != silenceHeld_)
            return AUDCLNT_E_INVALID_SIZE;
        holdingSilence_ = false;
        if (framesRead != 0) {
            silenceOwed_ -= framesRead;
            ring_.noteSilenceTaken(framesRead);
            if (timeline_)
                timeline_->handedOut(framesRead);
        }
        return S_OK;
    }
    const std::uint32_t frames = ring_.nextPacketFrames();
    switch (ring_.release(framesRead)) {
    case CaptureRing::ReleaseResult::outOfOrder:
        return AUDCLNT_E_OUT_OF_ORDER;
    case CaptureRing::ReleaseResult::wrongSize:
        return AUDCLNT_E_INVALID_SIZE;
    case CaptureRing::ReleaseResult::released:
        break;
    }
    if (framesRead != 0 && timeline_)
        timeline_->handedOut(frames);
    return S_OK;
}

HRESULT LoopbackCaptureClient::GetNextPacketSize(UINT32* framesInNextPacket)
{
    if (framesInNextPacket == nullptr)
        return E_POINTER;
    settleSilenceOwed();
    if (holdingSilence_)
        *framesInNextPacket = silenceHeld_;
    else if (silenceOwed_ != 0 && !ring_.holdingPacket())
        *framesInNextPacket = silencePacketFrames();
    else if (markSettlesWithin_.has_value())
        *framesInNextPacket = 0;
    else
        *framesInNextPacket = ring_.nextPacketFrames();
    if (*framesInNextPacket == 0) {
        lookedInVainAt_ = monotonicNow();
        if (markSettlesWithin_.has_value())
            alarm_.armAfter(std::chrono::nanoseconds(*markSettlesWithin_));
        else
            alarm_.arm();
    }
    return S_OK;
}

// The capture loop, like Windows' callers of this service, takes every packet there is and then
// waits for the packet event: one that waits kReaderPatience without a packet lets go of the
// block it was gathering and writes silence for the whole wait instead, once for each wait. A
// reader that was busy meanwhile, writing what it had taken, has not looked in vain and keeps
// its block. The alarm wakes the reader well within its patience, so that this is only for a
// reader whose wake-up was late.
std::uint32_t LoopbackCaptureClient::readerBurstsSinceItLookedInVain() const
{
    if (!lookedInVainAt_.has_value())
        return 0;
    const std::int64_t waited = monotonicNow() - *lookedInVainAt_;
    return waited <= 0 ? 0 : static_cast<std::uint32_t>(waited / std::chrono::nanoseconds(kReaderPatience).count());
}

} // namespace sonwick::platform::pipewire
