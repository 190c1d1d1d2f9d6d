#include "packet_source.h"

#include <string>

#include "sample_pattern.h"
#include "simulation.h"

namespace sonwick::sim {
namespace {

// Two seconds of sound. A real service keeps less (the stream's 200 ms buffer) and drops what
// does not fit; the simulation keeps more, so that a test on a loaded machine sees every packet
// it scripted, and still bounds what a stalled reader can pile up.
constexpr UINT32 kCapacityFrames = 96000;

} // namespace

PacketSource::PacketSource(std::vector<ScriptedPacket> packets, bool repeat)
    : packets_(std::move(packets)), repeat_(repeat)
{
}

PacketSource::~PacketSource() { stop(); }

void PacketSource::setEvent(HANDLE event)
{
    const std::lock_guard lock(mutex_);
    event_ = event;
}

void PacketSource::start()
{
    const std::lock_guard lock(mutex_);
    if (packets_.empty() || delivery_.joinable() || stop_)
        return;
    delivery_ = std::thread([this] { deliver(); });
}

void PacketSource::stop()
{
    std::thread delivery;
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
        delivery.swap(delivery_);
    }
    stopping_.notify_all();
    if (delivery.joinable())
        delivery.join();
}

void PacketSource::deliver()
{
    auto due = std::chrono::steady_clock::now();
    std::size_t next = 0;
    for (;;) {
        if (next == packets_.size()) {
            if (!repeat_)
                return;
            next = 0;
        }
        const ScriptedPacket& scripted = packets_[next++];
        due += std::chrono::milliseconds(scripted.delayMs);
        HANDLE event = nullptr;
        {
            std::unique_lock lock(mutex_);
            if (stopping_.wait_until(lock, due, [this] { return stop_; }))
                return;
            if (!enqueue(scripted)) {
                Simulation::instance().record("overflow: a packet of " + std::to_string(scripted.frames) +
                                              " frames dropped");
                continue;
            }
            event = event_;
        }
        SetEvent(event);
    }
}

bool PacketSource::enqueue(const ScriptedPacket& scripted)
{
    Packet packet;
    packet.frames = scripted.frames;
    packet.silent = scripted.silent;
    packet.samples.resize(2 * std::size_t{scripted.frames});
    for (std::uint32_t& sample : packet.samples)
        sample = patternSample(nextSample_++);
    if (readyFrames_ + packet.frames > kCapacityFrames)
        return false;
    readyFrames_ += packet.frames;
    ready_.push_back(std::move(packet));
    return true;
}

UINT32 PacketSource::nextPacketFrames()
{
    const std::lock_guard lock(mutex_);
    return ready_.empty() ? 0 : ready_.front().frames;
}

HRESULT PacketSource::takePacket(BYTE** data, UINT32* frames, DWORD* flags)
{
    if (data == nullptr || frames == nullptr || flags == nullptr)
        return E_POINTER;
    const std::lock_guard lock(mutex_);
    if (handedOut_) {
        Simulation::instance().record("violation: GetBuffer while a packet is out");
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    if (ready_.empty()) {
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        return AUDCLNT_S_BUFFER_EMPTY;
    }
    // The deque never moves its elements on push_back, so the data stays where it is while the
    // delivery thread queues more behind it.
    Packet& packet = ready_.front();
    *data = reinterpret_cast<BYTE*>(packet.samples.data());
    *frames = packet.frames;
    *flags = packet.silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
    handedOut_ = true;
    return S_OK;
}

// As the real service: the whole packet or nothing of it is given back; anything else is
// refused and leaves the packet in place.
HRESULT PacketSource::givePacketBack(UINT32 frames)
{
    const std::lock_guard lock(mutex_);
    if (!handedOut_) {
        Simulation::instance().record("violation: ReleaseBuffer(" + std::to_string(frames) +
                                      ") with no packet out");
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    handedOut_ = false;
    const UINT32 packetFrames = ready_.front().frames;
    if (frames == 0)
        return S_OK;
    if (frames != packetFrames) {
        Simulation::instance().record("violation: ReleaseBuffer(" + std::to_string(frames) + ") for a packet of " +
                                      std::to_string(packetFrames) + " frames");
        return AUDCLNT_E_INVALID_SIZE;
    }
    readyFrames_ -= packetFrames;
    ready_.pop_front();
    return S_OK;
}

} // namespace sonwick::sim
