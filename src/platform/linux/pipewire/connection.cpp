#include "platform/linux/pipewire/connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>

#include "platform/linux/audio.h"
#include "platform/linux/libraries/shared_libraries.h"

namespace sonwick::platform::pipewire {

namespace {

// Standard error carries the tool's own one line and nothing else: libpipewire's log, which
// goes there, is kept quiet unless the user asks for it with PIPEWIRE_DEBUG. A configuration's
// log.level is applied as a context is made, so the level is set again after each.
void quietLibraryLog()
{
    if (std::getenv("PIPEWIRE_DEBUG") == nullptr)
        pw_log_set_level(SPA_LOG_LEVEL_NONE);
}

// libpipewire's global state is set up once per process and left for the process's end.
void initialiseLibrary()
{
    static const bool initialised = [] {
        pw_init(nullptr, nullptr);
        return true;
    }();
    (void)initialised;
    quietLibraryLog();
}

PipeWireVersion libraryVersion()
{
    return parsePipeWireVersion(pw_get_library_version()).value_or(PipeWireVersion{});
}

// The configuration that PipeWire gives its own real-time audio clients: it loads the module
// that raises the priority of the thread that processes the capture.
PropertiesPtr clientProperties()
{
    return PropertiesPtr(pw_properties_new(PW_KEY_CONFIG_NAME, realTimeClientConfig(libraryVersion()),
                                           PW_KEY_APP_NAME, "brivane-sonwick", nullptr));
}

} // namespace

const pw_core_events Connection::kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.info = onCoreInfo;
    events.done = onCoreDone;
    events.error = onCoreError;
    return events;
}();

HRESULT Connection::open(std::chrono::steady_clock::time_point answerBy, std::unique_ptr<Connection>& connection,
                         const std::atomic<bool>* giveUp, Runner runner)
{
    // A machine without libpipewire (the portable build finds it at run time) has no PipeWire.
    if (!pipewireLibraryPresent())
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    initialiseLibrary();
    std::unique_ptr<Connection> opened(new (std::nothrow) Connection());
    if (opened == nullptr)
        return E_OUTOFMEMORY;
    opened->giveUp_ = giveUp;
    if (runner == Runner::waiters) {
        opened->waited_ = WaitedLoop::create(takesThreadLoopLockToEnter(libraryVersion()));
        opened->threadLoop_ = opened->waited_ != nullptr ? opened->waited_->threadLoop() : nullptr;
    } else {
        opened->loop_.reset(pw_thread_loop_new("sonwick-pipewire", nullptr));
        opened->threadLoop_ = opened->loop_.get();
    }
    if (opened->threadLoop_ == nullptr)
        return E_OUTOFMEMORY;
    PropertiesPtr properties = clientProperties();
    if (properties == nullptr)
        return E_OUTOFMEMORY;
    // The context takes the properties over, whatever its outcome.
    opened->context_.reset(pw_context_new(opened->loop(), properties.release(), 0));
    quietLibraryLog();
    if (opened->context_ == nullptr)
        return E_OUTOFMEMORY;
    if (opened->loop_ != nullptr) {
        if (pw_thread_loop_start(opened->loop_.get()) != 0)
            return E_OUTOFMEMORY;
        opened->threadRunning_ = true;
    }

    {
        const Lock held = opened->lock();
        opened->core_.reset(pw_context_connect(opened->context_.get(), nullptr, 0));
        if (opened->core_ == nullptr)
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        addCoreListener(opened->core_.get(), opened->coreListener_.hook(), &kCoreEvents, opened.get());
        if (opened->waited_ != nullptr)
            opened->waited_->setRealTimeContext(opened->context_.get());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answerBy - std::chrono::steady_clock::now());
        if (!opened->roundTrip(std::max(left, std::chrono::milliseconds(0))))
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    connection = std::move(opened);
    return S_OK;
}

Connection::~Connection() { stopThread(); }

void Connection::stopThread()
{
    if (threadRunning_)
        pw_thread_loop_stop(loop_.get());
    threadRunning_ = false;
    if (waited_ != nullptr)
        waited_->retire();
}

// Nobody signals the loop when the owner gives up: a waiter that may be given up looks at the
// flag now and then, and otherwise sleeps until its deadline.
timespec Connection::nextLook(const timespec& deadline) const
{
    constexpr std::int64_t kGiveUpCheckNanoseconds = 50'000'000;
    if (giveUp_ == nullptr)
        return deadline;
    timespec soon{};
    pw_thread_loop_get_time(threadLoop_, &soon, kGiveUpCheckNanoseconds);
    const bool sooner =
        soon.tv_sec < deadline.tv_sec || (soon.tv_sec == deadline.tv_sec && soon.tv_nsec < deadline.tv_nsec);
    return sooner ? soon : deadline;
}

bool Connection::isSameTime(const timespec& one, const timespec& other)
{
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

bool Connection::roundTrip(std::chrono::milliseconds timeout)
{
    const int seq = syncCore(core_.get(), 0);
    if (seq < 0)
        return false;
    return waitUntil([this, seq] { return lastDoneSeq_ == seq; }, timeout);
}

void Connection::onCoreInfo(void* data, const pw_core_info* info)
{
    auto* self = static_cast<Connection*>(data);
    if (info != nullptr && info->version != nullptr)
        self->daemonVersion_ = parsePipeWireVersion(info->version);
}

void Connection::onCoreDone(void* data, std::uint32_t id, int seq)
{
    auto* self = static_cast<Connection*>(data);
    if (id != PW_ID_CORE)
        return;
    self->lastDoneSeq_ = seq;
    self->wake();
}

// Errors about the core itself mean the connection is unusable (the daemon went away, or
// refused us), but one: the daemon answers on the core when we free our proxy of an object
// that it has just destroyed itself (an "unknown resource"), which happens whenever a client
// or port goes while we watch it. Errors about other objects reach those objects' listeners.
void Connection::onCoreError(void* data, std::uint32_t id, int, int result, const char*)
{
    auto* self = static_cast<Connection*>(data);
    if (id != PW_ID_CORE || result == -ENOENT)
        return;
    self->broken_.store(true, std::memory_order_release);
    self->wake();
    const HANDLE event = self->brokenEvent_.load(std::memory_order_acquire);
    if (event != nullptr)
        SetEvent(event);
}

void Connection::signalWhenBroken(HANDLE event)
{
    brokenEvent_.store(event, std::memory_order_release);
    // A break that came first found no event to signal.
    if (broken())
        SetEvent(event);
}

} // namespace sonwick::platform::pipewire
