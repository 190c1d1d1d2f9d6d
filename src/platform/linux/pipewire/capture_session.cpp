#include "platform/linux/pipewire/capture_session.h"

#include <new>

#include "platform/linux/audio.h"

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
    // The connection's thread may be inside an event that uses the linker or the stream.
    if (connection_ != nullptr)
        connection_->stopThread();
}

HRESULT CaptureSession::addStream(CaptureRing& ring, milliseconds sessionManagerWait)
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
    // Nothing is linked to our ports before the daemon has listed them.
    std::unique_ptr<CaptureStream> stream;
    const HRESULT created = CaptureStream::create(*connection_, ring, kDaemonTimeout, stream);
    if (FAILED(created))
        return created;
    linker_->setCaptureNode(stream->nodeId());
    if (!connection_->waitUntil([this] { return linker_->capturePortsReady(); }, kDaemonTimeout))
        return connection_->broken() ? AUDCLNT_E_SERVICE_NOT_RUNNING : AUDCLNT_E_DEVICE_INVALIDATED;
    // The processes behind the clients already listed are known before the first Start.
    connection_->roundTrip(kDaemonTimeout);
    stream_ = std::move(stream);
    return S_OK;
}

bool CaptureSession::hasSessionManager() const
{
    const Connection::Lock held = connection_->lock();
    return linker_->hasSessionManager();
}

void CaptureSession::setPacketEvent(HANDLE event) { stream_->setPacketEvent(event); }

HRESULT CaptureSession::start()
{
    const Connection::Lock held = connection_->lock();
    if (connection_->broken())
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    stream_->setActive(true);
    linker_->start();
    // The streams playing now are linked by the time Start returns.
    connection_->roundTrip(kDaemonTimeout);
    return S_OK;
}

void CaptureSession::stop()
{
    const Connection::Lock held = connection_->lock();
    linker_->stop();
    stream_->setActive(false);
    // Our links are gone from the daemon by the time Stop returns.
    connection_->roundTrip(kDaemonTimeout);
}

} // namespace sonwick::platform::pipewire
