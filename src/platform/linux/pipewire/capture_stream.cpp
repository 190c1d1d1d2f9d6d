#include "platform/linux/pipewire/capture_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <new>

#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/linux/audio.h"
#include "platform/linux/pipewire/channel_map.h"

namespace sonwick::platform::pipewire {
namespace {

constexpr std::uint32_t kRate = 48000;
// Frames folded to stereo on the stack at a time, on their way into the ring.
constexpr std::uint32_t kFoldFrames = 256;
// Frames brought to 48 kHz on the stack at a time; any number works, the converter takes what
// fits.
constexpr std::uint32_t kConvertedFrames = 512;
// How late the next quantum may be before the frames that wait for it are handed over without
// it: more than the graph's scheduling jitter, little against the reader's 10 ms blocks.
constexpr std::int64_t kFlushGraceNanoseconds = 4'000'000;

std::int64_t nanosecondsOf(std::uint32_t frames, std::uint32_t rate)
{
    return std::int64_t{frames} * 1'000'000'000 / std::max<std::uint32_t>(rate, 1);
}

PropertiesPtr filterProperties()
{
    // We pick what is linked to us: the session manager must neither link us to a device nor
    // move us.
    return PropertiesPtr(pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_NODE_NAME, "brivane-sonwick", PW_KEY_NODE_AUTOCONNECT, "false",
                                           PW_KEY_NODE_DONT_RECONNECT, "true", nullptr));
}

// A port in the graph's own format, which the graph mixes into and we read as it is. The
// linker finds it by its channel.
PropertiesPtr portProperties(std::string_view channel)
{
    const std::string name = "input_" + std::string(channel);
    PropertiesPtr properties(pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                               name.c_str(), nullptr));
    if (properties != nullptr)
        pw_properties_set(properties.get(), PW_KEY_AUDIO_CHANNEL, std::string(channel).c_str());
    return properties;
}

} // namespace

const pw_filter_events CaptureStream::kFilterEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.state_changed = onStateChanged;
    events.process = onProcess;
    return events;
}();

CaptureStream::CaptureStream(Connection& connection, CaptureRing& ring) : connection_(connection), ring_(ring) {}

HRESULT CaptureStream::create(Connection& connection, CaptureRing& ring, std::chrono::milliseconds timeout,
                              std::unique_ptr<CaptureStream>& stream)
{
    std::unique_ptr<CaptureStream> created(new (std::nothrow) CaptureStream(connection, ring));
    if (created == nullptr)
        return E_OUTOFMEMORY;
    created->resampler_ = Resampler::create(kRate);
    PropertiesPtr properties = filterProperties();
    if (created->resampler_ == nullptr || properties == nullptr || !created->addFlushTimer())
        return E_OUTOFMEMORY;
    // The filter takes the properties over, whatever its outcome.
    created->filter_.reset(pw_filter_new(connection.core(), "brivane-sonwick", properties.release()));
    if (created->filter_ == nullptr)
        return E_OUTOFMEMORY;
    pw_filter_add_listener(created->filter_.get(), created->filterListener_.hook(), &kFilterEvents, created.get());
    if (!created->addPorts())
        return E_OUTOFMEMORY;
    // On a connection of its waiters, the node is an asynchronous one of that connection's loop
    // (see capturesOnWaitingThread); elsewhere it runs on the context's real-time data thread.
    created->readsCycleBefore_ = connection.waitedLoop() != nullptr;
    const auto flags = static_cast<pw_filter_flags>(
        PW_FILTER_FLAG_INACTIVE | (created->readsCycleBefore_ ? PW_FILTER_FLAG_NONE : PW_FILTER_FLAG_RT_PROCESS));
    if (pw_filter_connect(created->filter_.get(), flags, nullptr, 0) < 0)
        return AUDCLNT_E_DEVICE_INVALIDATED;

    CaptureStream& made = *created;
    const bool settled = connection.waitUntil(
        [&made] { return made.state_ == PW_FILTER_STATE_PAUSED || made.state_ == PW_FILTER_STATE_STREAMING ||
                         made.state_ == PW_FILTER_STATE_ERROR; },
        timeout);
    if (connection.broken())
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (!settled || made.state_ == PW_FILTER_STATE_ERROR || made.nodeId() == SPA_ID_INVALID)
        return AUDCLNT_E_DEVICE_INVALIDATED;
    stream = std::move(created);
    return S_OK;
}

bool CaptureStream::addPorts()
{
    for (std::uint32_t channel = 0; channel < kCaptureChannelCount; ++channel) {
        PropertiesPtr properties = portProperties(kCaptureChannels[channel]);
        if (properties == nullptr)
            return false;
        // The filter takes the properties over.
        ports_[channel] = pw_filter_add_port(filter_.get(), PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                             properties.release(), nullptr, 0);
        if (ports_[channel] == nullptr)
            return false;
    }
    return true;
}

CaptureStream::~CaptureStream()
{
    // Disconnecting takes the node off the real-time thread, which calls onProcess and walks
    // the listener list, before the listener is removed and the filter freed.
    if (filter_ != nullptr)
        pw_filter_disconnect(filter_.get());
    if (flushSource_ != nullptr)
        destroySource(connection_.loop(), flushSource_);
    if (flushTimer_ >= 0)
        close(flushTimer_);
}

bool CaptureStream::addFlushTimer()
{
    flushTimer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (flushTimer_ < 0)
        return false;
    flushSource_ = addReadable(connection_.loop(), flushTimer_, onFlushTimer, this);
    return flushSource_ != nullptr;
}

std::uint32_t CaptureStream::nodeId() const { return pw_filter_get_node_id(filter_.get()); }

void CaptureStream::setActive(bool active) { pw_filter_set_active(filter_.get(), active); }

void CaptureStream::onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*)
{
    auto* self = static_cast<CaptureStream*>(data);
    self->state_ = state;
    self->connection_.wake();
}

// The real-time thread: each quantum goes into the ring. The reader is woken only when a block
// of its is complete, which at small quanta saves most of its wake-ups; the frames of a quantum
// that does not complete one are handed over by the flush timer should no quantum follow in
// time. Nothing here locks or calls the system but the signal and the timer, and nothing
// allocates but the resampler when the graph's rate changes.
void CaptureStream::onProcess(void* data, spa_io_position* position)
{
    auto* self = static_cast<CaptureStream*>(data);
    if (position == nullptr)
        return;
    // Only ports that something is linked to have a buffer.
    std::array<pw_buffer*, kCaptureChannelCount> buffers{};
    Planes planes{};
    bool linked = false;
    for (std::uint32_t channel = 0; channel < kCaptureChannelCount; ++channel) {
        buffers[channel] = pw_filter_dequeue_buffer(self->ports_[channel]);
        if (buffers[channel] != nullptr && buffers[channel]->buffer->n_datas > 0) {
            planes[channel] = planeOf(buffers[channel]->buffer->datas[0]);
            linked = true;
        }
    }
    // A quantum with nothing linked wakes nobody: the capture loop's wait then runs out and
    // it writes silence, as it does when nothing drives our node at all.
    std::uint32_t frames = 0;
    std::int64_t quantumNanoseconds = 0;
    // The cycle's start, by the monotonic clock, which the graph's driver keeps: when this
    // quantum's frames reached us, and the next quantum's come a quantum later.
    const auto cycleStart = static_cast<std::int64_t>(position->clock.nsec);
    if (linked) {
        self->resampler_->setInputRate(position->clock.rate.denom);
        const auto cycleFrames = static_cast<std::uint32_t>(position->clock.duration);
        const std::uint32_t quantum = self->readsCycleBefore_ ? framesOf(planes, cycleFrames) : cycleFrames;
        quantumNanoseconds = nanosecondsOf(quantum, self->resampler_->inputRate());
        // An asynchronous node reads what its peers wrote in the cycle before the one it is
        // woken for: those frames came a quantum before this cycle began.
        const std::int64_t arrivalLag = self->readsCycleBefore_ ? quantumNanoseconds : 0;
        self->ring_.noteQuantumStart(cycleStart - arrivalLag, arrivalLag);
        frames = self->captureQuantum(planes, quantum);
    }
    for (std::uint32_t channel = 0; channel < kCaptureChannelCount; ++channel) {
        if (buffers[channel] != nullptr)
            pw_filter_queue_buffer(self->ports_[channel], buffers[channel]);
    }
    const HANDLE event = self->packetEvent_.load(std::memory_order_acquire);
    if (event == nullptr || frames == 0)
        return;
    if (self->ring_.completesReaderBlock()) {
        SetEvent(event);
        self->disarmFlushTimer(cycleStart);
    } else {
        self->armFlushTimer(cycleStart, quantumNanoseconds);
    }
}

// Armed once a block, for when the quantum that completes it would be overdue: while quanta
// keep coming the block is complete before that, and the timer is not touched again until the
// next block, which saves a call to the system at each quantum of a small quantum.
void CaptureStream::armFlushTimer(std::int64_t cycleStart, std::int64_t quantumNanoseconds)
{
    if (flushDeadline_ > cycleStart || quantumNanoseconds <= 0)
        return;
    const std::int64_t shortOfBlock = nanosecondsOf(ring_.framesShortOfReaderBlock(), kRate);
    const std::int64_t quantaToCome =
        std::max<std::int64_t>(1, (shortOfBlock + quantumNanoseconds - 1) / quantumNanoseconds);
    flushDeadline_ = cycleStart + quantaToCome * quantumNanoseconds + kFlushGraceNanoseconds;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(flushDeadline_ / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(flushDeadline_ % 1'000'000'000);
    timerfd_settime(flushTimer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

// Once the reader is woken it takes every frame there is: a timer left running would only wake
// the connection's thread for nothing.
void CaptureStream::disarmFlushTimer(std::int64_t cycleStart)
{
    if (flushDeadline_ <= cycleStart)
        return;
    const itimerspec never{};
    timerfd_settime(flushTimer_, 0, &never, nullptr);
    flushDeadline_ = 0;
}

// The connection's thread: the quanta stopped with frames short of a block.
void CaptureStream::onFlushTimer(void* data, int fd, std::uint32_t)
{
    auto* self = static_cast<CaptureStream*>(data);
    std::uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations))
        return;
    const HANDLE event = self->packetEvent_.load(std::memory_order_acquire);
    if (event != nullptr && self->ring_.framesReady() != 0)
        SetEvent(event);
}

// One plane a channel, in the order of kCaptureChannels, a quantum of frames at the graph's
// rate. A chunk that PipeWire marks empty is silence, whatever its memory holds, and so is a
// plane that is missing or shorter than the quantum. Returns the frames put into the ring.
std::uint32_t CaptureStream::captureQuantum(const Planes& planes, std::uint32_t frames)
{
    const bool silent =
        std::all_of(planes.begin(), planes.end(), [](const Plane& plane) { return plane.samples == nullptr; });
    const std::uint64_t before = ring_.framesWritten();
    if (silent && !resampler_->converts())
        ring_.writeSilence(frames);
    else
        foldIntoRing(planes, frames);
    return static_cast<std::uint32_t>(ring_.framesWritten() - before);
}

// What the linked ports hold: a quantum of the cycle their frames came in, which an
// asynchronous node's position (that of the cycle it runs in) need not tell. A chunk marked
// empty tells nothing: its size may be the whole buffer's.
std::uint32_t CaptureStream::framesOf(const Planes& planes, std::uint32_t cycleFrames)
{
    std::uint32_t frames = 0;
    for (const Plane& plane : planes) {
        if (plane.samples != nullptr)
            frames = std::max(frames, plane.frames);
    }
    return frames != 0 ? frames : cycleFrames;
}

CaptureStream::Plane CaptureStream::planeOf(const spa_data& data)
{
    const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
    const std::uint32_t bytes = std::min(data.chunk->size, data.maxsize - offset);
    Plane plane;
    plane.frames = bytes / static_cast<std::uint32_t>(sizeof(float));
    if (data.data != nullptr && (static_cast<std::uint32_t>(data.chunk->flags) & SPA_CHUNK_FLAG_EMPTY) == 0)
        plane.samples = static_cast<const unsigned char*>(data.data) + offset;
    return plane;
}

// The samples may lie anywhere in the buffers' memory: they are copied out, a stretch at a
// time, before they are read. Only the channels that something is linked to are added in, so
// that a stereo stream costs two channels' work whatever the node's other ports.
void CaptureStream::foldIntoRing(const Planes& planes, std::uint32_t frameCount)
{
    float channel[kFoldFrames];
    float stereo[kFoldFrames * CaptureRing::kChannels];
    for (std::uint32_t done = 0; done < frameCount;) {
        const std::uint32_t count = std::min(kFoldFrames, frameCount - done);
        std::fill(stereo, stereo + std::size_t{count} * CaptureRing::kChannels, 0.0f);
        for (std::uint32_t index = 0; index < kCaptureChannelCount; ++index) {
            if (planes[index].samples == nullptr)
                continue;
            copyChannel(planes[index], done, count, channel);
            addToSide(channel, count, kFoldGains[index].left, stereo);
            addToSide(channel, count, kFoldGains[index].right, stereo + 1);
        }
        writeAtCaptureRate(stereo, count);
        done += count;
    }
}

// Adds a channel at gain into one side of interleaved stereo frames.
void CaptureStream::addToSide(const float* channel, std::uint32_t count, float gain, float* side)
{
    if (gain == 0.0f)
        return;
    for (std::uint32_t frame = 0; frame < count; ++frame)
        side[std::size_t{frame} * CaptureRing::kChannels] += gain * channel[frame];
}

void CaptureStream::writeAtCaptureRate(const float* stereo, std::uint32_t frames)
{
    if (!resampler_->converts()) {
        ring_.write(stereo, frames);
        return;
    }
    // Until the frames are taken and the converter has nothing more to give for them.
    float converted[kConvertedFrames * CaptureRing::kChannels];
    for (;;) {
        const std::uint32_t left = frames;
        const std::uint32_t made = resampler_->convert(stereo, frames, converted, kConvertedFrames);
        if (made != 0)
            ring_.write(converted, made);
        if ((frames == 0 && made < kConvertedFrames) || (made == 0 && frames == left))
            break;
    }
}

void CaptureStream::copyChannel(const Plane& plane, std::uint32_t first, std::uint32_t count, float* samples)
{
    const std::uint32_t present =
        plane.samples == nullptr || first >= plane.frames ? 0 : std::min(count, plane.frames - first);
    if (present != 0)
        std::memcpy(samples, plane.samples + std::size_t{first} * sizeof(float), std::size_t{present} * sizeof(float));
    std::fill(samples + present, samples + count, 0.0f);
}

} // namespace sonwick::platform::pipewire
