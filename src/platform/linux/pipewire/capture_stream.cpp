#include "platform/linux/pipewire/capture_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <new>

#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/linux/audio.h"
#include "platform/linux/pipewire/channel_map.h"

namespace sonwick::platform::pipewire {
namespace {

constexpr std::uint32_t kRate = 48000;
// More than the stream ever has queued; any left over wait for the next call.
constexpr std::size_t kBuffersTakenAtOnce = 16;

std::int64_t nanosecondsOf(std::uint32_t frames) { return std::int64_t{frames} * 1'000'000'000 / kRate; }
// In the order of kCaptureChannels.
constexpr std::uint32_t kPositions[] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC,
                                        SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL,
                                        SPA_AUDIO_CHANNEL_SR};
static_assert(std::size(kPositions) == kCaptureChannelCount);
// Frames folded to stereo on the stack at a time, on their way into the ring.
constexpr std::uint32_t kFoldFrames = 256;
// How late the next quantum may be before the frames that wait for it are handed over without
// it: more than the graph's scheduling jitter, little against the reader's 10 ms blocks.
constexpr std::int64_t kFlushGraceNanoseconds = 4'000'000;

PropertiesPtr streamProperties(bool configureOwnPorts)
{
    // We pick what is linked to us: the session manager must neither link us to a device nor
    // move us.
    PropertiesPtr properties(pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_NODE_NAME, "brivane-sonwick", PW_KEY_NODE_AUTOCONNECT,
                                               "false", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr));
    // One port per channel, taking 32-bit float samples, as a session manager would set them up.
    if (properties != nullptr && configureOwnPorts)
        pw_properties_set(properties.get(), "adapter.auto-port-config", "{ mode = dsp }");
    return properties;
}

} // namespace

const pw_stream_events CaptureStream::kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStateChanged;
    events.process = onProcess;
    return events;
}();

CaptureStream::CaptureStream(Connection& connection, CaptureRing& ring) : connection_(connection), ring_(ring) {}

HRESULT CaptureStream::create(Connection& connection, CaptureRing& ring, bool configureOwnPorts,
                              std::chrono::milliseconds timeout, std::unique_ptr<CaptureStream>& stream)
{
    std::unique_ptr<CaptureStream> created(new (std::nothrow) CaptureStream(connection, ring));
    PropertiesPtr properties = streamProperties(configureOwnPorts);
    if (created == nullptr || properties == nullptr || !created->addFlushTimer())
        return E_OUTOFMEMORY;
    // The stream takes the properties over, whatever its outcome.
    created->stream_.reset(pw_stream_new(connection.core(), "brivane-sonwick", properties.release()));
    if (created->stream_ == nullptr)
        return E_OUTOFMEMORY;
    pw_stream_add_listener(created->stream_.get(), created->streamListener_.hook(), &kStreamEvents, created.get());

    unsigned char podBuffer[1024];
    spa_pod_builder builder = podBuilder(podBuffer, sizeof podBuffer);
    const spa_pod* format = buildPlanarFloatFormat(builder, kRate, kPositions, kCaptureChannelCount);
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_INACTIVE | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(created->stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, &format, 1) < 0)
        return AUDCLNT_E_DEVICE_INVALIDATED;

    CaptureStream& made = *created;
    const bool settled = connection.waitUntil(
        [&made] { return made.state_ == PW_STREAM_STATE_PAUSED || made.state_ == PW_STREAM_STATE_STREAMING ||
                         made.state_ == PW_STREAM_STATE_ERROR; },
        timeout);
    if (connection.broken())
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    if (!settled || made.state_ == PW_STREAM_STATE_ERROR || made.nodeId() == SPA_ID_INVALID)
        return AUDCLNT_E_DEVICE_INVALIDATED;
    stream = std::move(created);
    return S_OK;
}

CaptureStream::~CaptureStream()
{
    // Disconnecting takes the node off the real-time thread, which calls onProcess and walks
    // the listener list, before the listener is removed and the stream freed.
    if (stream_ != nullptr)
        pw_stream_disconnect(stream_.get());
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

std::uint32_t CaptureStream::nodeId() const { return pw_stream_get_node_id(stream_.get()); }

void CaptureStream::setActive(bool active) { pw_stream_set_active(stream_.get(), active); }

void CaptureStream::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto* self = static_cast<CaptureStream*>(data);
    self->state_ = state;
    self->connection_.wake();
}

// The real-time thread: each quantum of the stream goes into the ring. The reader is woken
// only when a block of its is complete, which at small quanta saves most of its wake-ups; the
// frames of a quantum that does not complete one are handed over by the flush timer should no
// quantum follow in time. Nothing here allocates, locks or calls the system but the signal and
// the timer.
void CaptureStream::onProcess(void* data)
{
    auto* self = static_cast<CaptureStream*>(data);
    // A call that runs late finds the buffers of the cycles it missed queued before this
    // cycle's: their frames came that much earlier, which the reader must know before it takes
    // them.
    std::array<pw_buffer*, kBuffersTakenAtOnce> buffers{};
    std::size_t taken = 0;
    std::uint32_t queuedFrames = 0;
    std::uint32_t lastFrames = 0;
    while (taken < buffers.size()) {
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_.get());
        if (buffer == nullptr)
            break;
        buffers[taken++] = buffer;
        lastFrames = buffer->buffer->n_datas > 0 ? planeOf(buffer->buffer->datas[0]).frames : 0;
        queuedFrames += lastFrames;
    }
    if (queuedFrames > 0)
        self->ring_.noteQuantumStart(self->quantumStartTime() - nanosecondsOf(queuedFrames - lastFrames));
    std::uint32_t frames = 0;
    for (std::size_t index = 0; index < taken; ++index) {
        frames += self->captureBuffer(*buffers[index]->buffer);
        pw_stream_queue_buffer(self->stream_.get(), buffers[index]);
    }
    const HANDLE event = self->packetEvent_.load(std::memory_order_acquire);
    // A quantum without frames wakes nobody: the capture loop's wait then runs out and it
    // writes silence, as it does when nothing drives our node at all.
    if (event == nullptr || frames == 0)
        return;
    if (self->ring_.completesReaderBlock()) {
        SetEvent(event);
        self->disarmFlushTimer();
    } else {
        self->armFlushTimer(frames);
    }
}

// When the graph's cycle that runs this quantum began, by the monotonic clock, which the graph's
// driver keeps; the time now should the stream not know it yet.
std::int64_t CaptureStream::quantumStartTime() const
{
    pw_time time{};
    if (pw_stream_get_time_n(stream_.get(), &time, sizeof time) == 0 && time.now > 0)
        return time.now;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Each quantum that leaves frames waiting puts the timer off again, so it never fires while
// quanta keep coming.
void CaptureStream::armFlushTimer(std::uint32_t framesOfThisQuantum)
{
    const std::int64_t delay = std::int64_t{framesOfThisQuantum} * 1'000'000'000 / kRate + kFlushGraceNanoseconds;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(delay / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(delay % 1'000'000'000);
    timerfd_settime(flushTimer_, 0, &when, nullptr);
    flushTimerArmed_ = true;
}

// Once the reader is woken it takes every frame there is: a timer left running would only wake
// the connection's thread for nothing.
void CaptureStream::disarmFlushTimer()
{
    if (!flushTimerArmed_)
        return;
    const itimerspec never{};
    timerfd_settime(flushTimer_, 0, &never, nullptr);
    flushTimerArmed_ = false;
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

// One plane a channel, in the order of kCaptureChannels. A chunk that PipeWire marks empty is
// silence, whatever its memory holds, and so is a plane that is missing or shorter than the
// first. Returns the frames the buffer held.
std::uint32_t CaptureStream::captureBuffer(const spa_buffer& buffer)
{
    if (buffer.n_datas == 0)
        return 0;
    std::array<Plane, kCaptureChannelCount> planes{};
    for (std::uint32_t channel = 0; channel < kCaptureChannelCount && channel < buffer.n_datas; ++channel)
        planes[channel] = planeOf(buffer.datas[channel]);
    const std::uint32_t frames = planes[0].frames;
    if (std::all_of(planes.begin(), planes.end(), [](const Plane& plane) { return plane.samples == nullptr; }))
        ring_.writeSilence(frames);
    else
        foldIntoRing(planes, frames);
    return frames;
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

// The samples may lie anywhere in the buffers' memory: they are copied out, a stretch of each
// channel at a time, before they are read, and the fold then runs over whole arrays.
void CaptureStream::foldIntoRing(const std::array<Plane, kCaptureChannelCount>& planes, std::uint32_t frameCount)
{
    float channels[kCaptureChannelCount][kFoldFrames];
    float stereo[kFoldFrames * CaptureRing::kChannels];
    for (std::uint32_t done = 0; done < frameCount;) {
        const std::uint32_t count = std::min(kFoldFrames, frameCount - done);
        for (std::uint32_t channel = 0; channel < kCaptureChannelCount; ++channel)
            copyChannel(planes[channel], done, count, channels[channel]);
        for (std::uint32_t frame = 0; frame < count; ++frame) {
            float captured[kCaptureChannelCount];
            for (std::uint32_t channel = 0; channel < kCaptureChannelCount; ++channel)
                captured[channel] = channels[channel][frame];
            foldToStereo(captured, stereo[2 * frame], stereo[2 * frame + 1]);
        }
        ring_.write(stereo, count);
        done += count;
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
