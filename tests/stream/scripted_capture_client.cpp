/*
 * Plays a script of wakes against the capture loop through the IAudioCaptureClient calls, after
 * builder functions have filled in its DrainStep values. wake_ and step_ mark the current wake and
 * step. GetNextPacketSize first runs any action steps, then either answers the next packet's size
 * or ends the drain and arranges the next wake. GetBuffer hands out the packet's samples, which
 * were built when the client was made, and moves to the next step; ReleaseBuffer checks the frame
 * count. Calls made out of order are recorded as violations, and running past the last wake sets
 * the global stop flag.
 */
#include "scripted_capture_client.h"

#include <utility>

#include "stream/stop_flag.h"

namespace sonwick::test {

Wake drain(std::vector<DrainStep> steps) { return Wake{false, std::move(steps)}; }

Wake timeout() { return Wake{true, {}}; }

// reportedFrames and frames start equal; packetReporting then lets them differ, so
// GetNextPacketSize and GetBuffer can disagree.
DrainStep packet(UINT32 frames)
{
    DrainStep step;
    step.reportedFrames = frames;
    step.frames = frames;
    return step;
}

DrainStep silentPacket(UINT32 frames) { return packetWithFlags(frames, AUDCLNT_BUFFERFLAGS_SILENT); }

DrainStep packetWithFlags(UINT32 frames, DWORD flags)
{
    DrainStep step = packet(frames);
    step.flags = flags;
    return step;
}

DrainStep packetReporting(UINT32 reportedFrames, UINT32 frames)
{
    DrainStep step = packet(frames);
    step.reportedFrames = reportedFrames;
    return step;
}

DrainStep packetWithoutData(UINT32 frames)
{
    DrainStep step = packet(frames);
    step.withoutData = true;
    return step;
}

DrainStep packetOfBits(std::vector<std::uint32_t> bits, UINT32 frames)
{
    DrainStep step = packet(frames);
    step.sampleBits = std::move(bits);
    return step;
}

DrainStep failPacketSize()
{
    DrainStep step;
    step.kind = DrainStep::Kind::failPacketSize;
    return step;
}

DrainStep failGetBuffer(UINT32 frames)
{
    DrainStep step = packet(frames);
    step.kind = DrainStep::Kind::failGetBuffer;
    return step;
}

DrainStep setStopFlag()
{
    DrainStep step;
    step.kind = DrainStep::Kind::setStopFlag;
    return step;
}

DrainStep failLaterWrites()
{
    DrainStep step;
    step.kind = DrainStep::Kind::failLaterWrites;
    return step;
}

namespace {

// Pointers into the script's own vectors, in the order GetBuffer hands packets out; failure and
// action steps are not counted, so packet indexes match packetsHandedOut_.
std::vector<const DrainStep*> packetSteps(const Script& script)
{
    std::vector<const DrainStep*> packets;
    for (const Wake& wake : script)
        for (const DrainStep& step : wake.drain)
            if (step.kind == DrainStep::Kind::packet)
                packets.push_back(&step);
    return packets;
}

// Distinct for every sample of every packet, so that a frame written twice, skipped or taken
// from the wrong packet shows.
std::uint32_t patternBits(std::size_t packet, std::size_t sample)
{
    // For example, packet 2, sample 5 gives 0x3f000000 + 0x20000 + 5 = 0x3f020005.
    return 0x3f000000u + static_cast<std::uint32_t>(packet << 16) + static_cast<std::uint32_t>(sample);
}

// Nonzero, so a loop that copies a silent packet's data instead of writing zeros shows in its
// output.
constexpr std::uint32_t kSilentPacketGarbage = 0x7fc0dead;

} // namespace

// Two samples per frame. The silent flag wins over sampleBits, which repeat: bits {a, b, c} over 2
// frames give a, b, c, a. at() throws std::out_of_range when packet is past the last packet step.
std::vector<std::uint32_t> packetSampleBits(const Script& script, std::size_t packet)
{
    const DrainStep& step = *packetSteps(script).at(packet);
    std::vector<std::uint32_t> bits(2 * std::size_t{step.frames});
    for (std::size_t sample = 0; sample < bits.size(); ++sample) {
        if ((step.flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0)
            bits[sample] = kSilentPacketGarbage;
        else if (!step.sampleBits.empty())
            bits[sample] = step.sampleBits[sample % step.sampleBits.size()];
        else
            bits[sample] = patternBits(packet, sample);
    }
    return bits;
}

ScriptedCaptureClient::ScriptedCaptureClient(Script script, HANDLE packetEvent,
                                             std::function<void()> failWrites)
    : script_(std::move(script)), packetEvent_(packetEvent), failWrites_(std::move(failWrites))
{
    // Built once, so the storage GetBuffer points into stays put while a packet is outstanding.
    const std::size_t count = packetSteps(script_).size();
    for (std::size_t packet = 0; packet < count; ++packet)
        packets_.push_back(packetSampleBits(script_, packet));
}

HRESULT STDMETHODCALLTYPE ScriptedCaptureClient::QueryInterface(REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (!IsEqualGUID(riid, IID_IAudioCaptureClient)) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    *object = static_cast<IAudioCaptureClient*>(this);
    AddRef();
    return S_OK;
}

// The client lives on the test's stack; counting references only lets a test see them.
ULONG STDMETHODCALLTYPE ScriptedCaptureClient::AddRef() { return ++references_; }

ULONG STDMETHODCALLTYPE ScriptedCaptureClient::Release() { return --references_; }

void ScriptedCaptureClient::start() { arrangeWake(0); }

void ScriptedCaptureClient::beginNextWake() { arrangeWake(wake_.load() + 1); }

void ScriptedCaptureClient::arrangeWake(std::size_t wake)
{
    // Each wake starts its own one-time wait check and its steps from the first.
    waitChecked_ = false;
    step_.store(0);
    wake_.store(wake);
    // Past the end sets g_stop so the loop leaves. A timed-out wake leaves the event unset so the
    // loop's wait times out; whoever sees that silence calls beginNextWake.
    if (wake >= script_.size())
        g_stop.store(1);
    else if (!script_[wake].timesOut)
        SetEvent(packetEvent_);
}

bool ScriptedCaptureClient::finished() const
{
    const std::size_t wake = wake_.load();
    if (script_.empty() || wake >= script_.size())
        return true;
    // A wake counts as played once step_ has passed all of its steps, including trailing action
    // steps.
    return wake == script_.size() - 1 && step_.load() >= script_[wake].drain.size();
}

const std::vector<DrainStep>& ScriptedCaptureClient::currentSteps() const
{
    // An empty list past the end, so callers can compare step_ against size() without a bounds
    // check of their own.
    static const std::vector<DrainStep> none;
    const std::size_t wake = wake_.load();
    return wake < script_.size() ? script_[wake].drain : none;
}

void ScriptedCaptureClient::violation(std::string text)
{
    violations_.push_back("wake " + std::to_string(wake_.load()) + ", step " +
                          std::to_string(step_.load()) + ": " + std::move(text));
}

// The loop drains only after its wait has returned, and that return takes the signal.
void ScriptedCaptureClient::checkWaitedForSignal()
{
    if (waitChecked_)
        return;
    waitChecked_ = true;
    // A zero-timeout poll: if the event is still signalled, the loop drained before its wait took
    // the signal. This runs only once per wake.
    if (WaitForSingleObject(packetEvent_, 0) == WAIT_OBJECT_0)
        violation("drained without waiting for the packet event");
}

void ScriptedCaptureClient::runActions()
{
    const std::vector<DrainStep>& steps = currentSteps();
    // Plays leading action steps, then stops at a packet or failure step without moving past it,
    // so GetNextPacketSize answers for that step.
    for (; step_.load() < steps.size(); step_.fetch_add(1)) {
        const DrainStep& step = steps[step_.load()];
        if (step.kind == DrainStep::Kind::setStopFlag)
            g_stop.store(1);
        else if (step.kind == DrainStep::Kind::failLaterWrites)
            failWrites_();
        else
            return;
    }
}

HRESULT STDMETHODCALLTYPE ScriptedCaptureClient::GetNextPacketSize(UINT32* framesInNextPacket)
{
    if (wake_.load() >= script_.size() || script_[wake_.load()].timesOut) {
        violation("asked for a packet where none was signalled");
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    if (outstanding_)
        violation("asked for the next packet before releasing the last one");
    checkWaitedForSignal();
    runActions();
    const std::vector<DrainStep>& steps = currentSteps();
    // No steps left ends the drain: the answer is 0, and the next wake's event is set unless that
    // wake times out.
    if (step_.load() >= steps.size()) {
        *framesInNextPacket = 0;
        beginNextWake();
        return S_OK;
    }
    const DrainStep& step = steps[step_.load()];
    if (step.kind == DrainStep::Kind::failPacketSize) {
        // A failure ends this wake, and the next wake is arranged as for a normal end.
        beginNextWake();
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    *framesInNextPacket = step.reportedFrames;
    // Allows exactly one GetBuffer, which clears this flag.
    sizeAsked_ = true;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ScriptedCaptureClient::GetBuffer(BYTE** data, UINT32* framesToRead,
                                                           DWORD* flags, UINT64* devicePosition,
                                                           UINT64* qpcPosition)
{
    if (!sizeAsked_) {
        violation("took a packet without asking whether one was ready");
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    sizeAsked_ = false;
    if (devicePosition != nullptr || qpcPosition != nullptr)
        violation("asked for stream positions");
    // step_ still points at the step GetNextPacketSize answered for, since only GetBuffer advances
    // it.
    const DrainStep& step = currentSteps()[step_.load()];
    if (step.kind == DrainStep::Kind::failGetBuffer) {
        beginNextWake();
        return AUDCLNT_E_BUFFER_ERROR;
    }
    std::vector<std::uint32_t>& samples = packets_.at(packetsHandedOut_++);
    *data = step.withoutData ? nullptr : reinterpret_cast<BYTE*>(samples.data());
    *framesToRead = step.frames;
    *flags = step.flags;
    outstanding_ = true;
    outstandingFrames_ = step.frames;
    step_.fetch_add(1);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ScriptedCaptureClient::ReleaseBuffer(UINT32 framesRead)
{
    // Kept even for out-of-order releases, so a test sees every call.
    releases_.push_back(framesRead);
    if (!outstanding_) {
        violation("released a packet that was not handed out");
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    outstanding_ = false;
    if (framesRead != outstandingFrames_) {
        violation("released " + std::to_string(framesRead) + " of " +
                  std::to_string(outstandingFrames_) + " frames");
        return AUDCLNT_E_INVALID_SIZE;
    }
    return S_OK;
}

} // namespace sonwick::test
