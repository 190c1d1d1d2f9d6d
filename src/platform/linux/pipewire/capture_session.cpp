#include "platform/linux/pipewire/capture_session.h"

#include <algorithm>
#include <new>

#include "platform/linux/audio.h"
#include "platform/linux/event_wait.h"

namespace sonwick::platform::pipewire {
namespace {

using std::chrono::milliseconds;

// Any exchange with a daemon that answers at all takes a few milliseconds; these bounds are for
// a daemon and a session manager that are busy with a session that has just started, on a
// loaded machine.
constexpr milliseconds kDaemonTimeout{5000};

} // namespace

HRESULT CaptureSession::open(LoopbackTarget target, std::chrono::steady_clock::time_point answerBy,
                             const std::atomic<bool>* giveUp, std::unique_ptr<CaptureSession>& session)
{
    std::unique_ptr<CaptureSession> opened(new (std::nothrow) CaptureSession());
    if (opened == nullptr)
        return E_OUTOFMEMORY;
    opened->giveUp_ = giveUp;
    const HRESULT connected = Connection::open(answerBy, opened->connection_, giveUp);
    if (FAILED(connected))
        return connected;
    const Connection::Lock held = opened->connection_->lock();
    const HRESULT following = GraphLinker::create(*opened->connection_, target, opened->linker_);
    if (FAILED(following))
        return following;
    session = std::move(opened);
    return S_OK;
}

CaptureSession::~CaptureSession()
{
    // The connections' threads may be inside an event that uses the linker or the stream: the
    // packet event's waits among them, which no longer run the capture connection once it is off
    // the event and retired.
    if (captureConnection_ != nullptr && packetEvent_ != nullptr)
        clearEventWaitDriver(packetEvent_, captureConnection_->waitedLoop().get());
    if (connection_ != nullptr)
        connection_->stopThread();
    if (captureConnection_ != nullptr)
        captureConnection_->stopThread();
}

HRESULT CaptureSession::addStream(CaptureRing& ring, milliseconds sessionManagerWait)
{
    std::optional<PipeWireVersion> daemon;
    {
        const Connection::Lock held = connection_->lock();
        // The graph as it stands is listed first: whether a session manager runs, and the
        // processes behind the clients already there.
        if (!connection_->roundTrip(kDaemonTimeout))
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        if (!linker_->hasSessionManager() && sessionManagerWait > milliseconds(0))
            connection_->waitUntil([this] { return linker_->hasSessionManager(); }, sessionManagerWait);
        if (connection_->broken())
            return AUDCLNT_E_SERVICE_NOT_RUNNING;
        daemon = connection_->daemonVersion();
    }
    const std::optional<PipeWireVersion> library = parsePipeWireVersion(pw_get_library_version());
    if (library && daemon && pipewire::capturesOnWaitingThread(*library, *daemon)) {
        const HRESULT connected = Connection::open(std::chrono::steady_clock::now() + kDaemonTimeout,
                                                   captureConnection_, giveUp_, Connection::Runner::waiters);
        if (FAILED(connected))
            return connected;
    }
    std::unique_ptr<CaptureStream> stream;
    const HRESULT created = createStream(ring, stream);
    if (FAILED(created))
        return created;
    const Connection::Lock held = connection_->lock();
    // Nothing is linked to our ports before the daemon has listed them.
    linker_->setCaptureNode(stream->nodeId());
    if (!connection_->waitUntil([this] { return linker_->capturePortsReady(); }, kDaemonTimeout))
        return connection_->broken() ? AUDCLNT_E_SERVICE_NOT_RUNNING : AUDCLNT_E_DEVICE_INVALIDATED;
    // The processes behind the clients already listed are known before the first Start, and so
    // are the nodes' states and formats.
    connection_->roundTrip(kDaemonTimeout);
    linker_->graphListed();
    stream_ = std::move(stream);
    return S_OK;
}

HRESULT CaptureSession::createStream(CaptureRing& ring, std::unique_ptr<CaptureStream>& stream)
{
    Connection& home = captureConnection_ != nullptr ? *captureConnection_ : *connection_;
    const Connection::Lock held = home.lock();
    const HRESULT created = CaptureStream::create(home, ring, kDaemonTimeout, stream);
    if (FAILED(created))
        stream.reset();
    return created;
}

HRESULT CaptureSession::waitForAudio(std::chrono::steady_clock::time_point until)
{
    const auto left = [until] {
        return std::max(milliseconds(0),
                        std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()));
    };
    const Connection::Lock held = connection_->lock();
    // The graph as it stands is listed first; then what comes meanwhile is waited for.
    if (connection_->roundTrip(left()) && !linker_->hasAudioNodes())
        connection_->waitUntil([this] { return linker_->hasAudioNodes(); }, left());
    if (connection_->broken())
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    return linker_->hasAudioNodes() ? S_OK : E_NOTFOUND;
}

bool CaptureSession::hasSessionManager() const
{
    const Connection::Lock held = connection_->lock();
    return linker_->hasSessionManager();
}

void CaptureSession::setPacketEvent(HANDLE event)
{
    stream_->setPacketEvent(event);
    if (captureConnection_ == nullptr)
        return;
    if (packetEvent_ != nullptr)
        clearEventWaitDriver(packetEvent_, captureConnection_->waitedLoop().get());
    packetEvent_ = event;
    if (event != nullptr)
        setEventWaitDriver(event, captureConnection_->waitedLoop());
}

HRESULT CaptureSession::start()
{
    setStreamActive(true);
    const Connection::Lock held = connection_->lock();
    if (connection_->broken())
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    linker_->start();
    // The streams playing now are linked by the time Start returns.
    connection_->roundTrip(kDaemonTimeout);
    return S_OK;
}

void CaptureSession::stop()
{
    {
        const Connection::Lock held = connection_->lock();
        linker_->stop();
        // Our links are gone from the daemon by the time Stop returns.
        connection_->roundTrip(kDaemonTimeout);
    }
    setStreamActive(false);
}

void CaptureSession::setStreamActive(bool active)
{
    Connection& home = captureConnection_ != nullptr ? *captureConnection_ : *connection_;
    const Connection::Lock held = home.lock();
    stream_->setActive(active);
}

} // namespace sonwick::platform::pipewire
