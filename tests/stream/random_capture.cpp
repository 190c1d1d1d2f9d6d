/*
 * Plays a long random capture against the loop and checks its output block by block without
 * storing it. RandomWakes draws a fixed sequence of wakes from a seed, and the client and
 * checkStream each build their own copy from the same run, so the checker predicts every packet
 * the client hands out. The client numbers samples with a running count, and the checker rebuilds
 * blocks from the same count. Both sides take part in waking the loop: the client at the end of a
 * drain, the checker after the first block of a silence burst.
 */
#include "random_capture.h"

#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "stream/capture_loop.h"
#include "platform/crt.h"
#include "stream/stop_flag.h"

namespace sonwick::test {

RandomWakes::RandomWakes(const RandomRun& run) : run_(run), state_(run.seed) {}

// splitmix64: the same sequence on every platform and standard library.
std::uint64_t RandomWakes::draw()
{
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

RandomWake RandomWakes::next()
{
    RandomWake wake;
    // The run ends once the frames drawn, silent ones included, reach totalFrames; the last drain
    // may go past it.
    if (frames_ >= run_.totalFrames) {
        wake.kind = RandomWake::Kind::end;
        return wake;
    }
    // The k-th timeout falls due once the frames drawn reach totalFrames × k / (timeouts + 1). For
    // the hour with four timeouts that is every 34 560 000 frames, and each is given at the first
    // call at or past that point.
    const std::uint64_t nextTimeoutAt =
        run_.totalFrames * static_cast<std::uint64_t>(timeoutsGiven_ + 1) / static_cast<std::uint64_t>(run_.timeouts + 1);
    if (timeoutsGiven_ < run_.timeouts && frames_ >= nextTimeoutAt) {
        ++timeoutsGiven_;
        wake.kind = RandomWake::Kind::timeout;
        return wake;
    }
    wake.kind = RandomWake::Kind::drain;
    // Every drain has at least one packet; a packet of no frames is handled by the client.
    wake.packetCount = 1 + below(RandomWake::kMaxPackets);
    for (std::size_t packet = 0; packet < wake.packetCount; ++packet) {
        wake.frames[packet] = static_cast<UINT32>(below(RandomWake::kMaxFrames + 1));
        wake.silent[packet] = below(100) < 3;
        frames_ += wake.frames[packet];
    }
    // A draw of 0 ends the drain with a failing GetNextPacketSize and a draw of 1 with a failing
    // GetBuffer; any other draw ends it with an empty report.
    const std::uint64_t ending = below(200);
    wake.ending = ending == 0   ? RandomWake::Ending::failPacketSize
                  : ending == 1 ? RandomWake::Ending::failGetBuffer
                                : RandomWake::Ending::ready;
    return wake;
}

namespace {

// Silent packets carry these nonzero bits, which the checker never expects. Output copied from a
// silent packet instead of written as zeros would therefore show up as a wrong block.
constexpr std::uint32_t kSilentGarbage = 0xffc0ffeeu;

} // namespace

RandomCaptureClient::RandomCaptureClient(const RandomRun& run, HANDLE packetEvent)
    : wakes_(run), packetEvent_(packetEvent), samples_(2 * std::size_t{RandomWake::kMaxFrames})
{
}

// Only the capture-client interface is offered; *object is set to null for any other.
HRESULT STDMETHODCALLTYPE RandomCaptureClient::QueryInterface(REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = IsEqualGUID(riid, IID_IAudioCaptureClient) ? static_cast<IAudioCaptureClient*>(this) : nullptr;
    return *object != nullptr ? S_OK : E_NOINTERFACE;
}

// Timed-out wakes are passed over here: nothing signals the event, the loop's wait times out,
// and the reader signals once it has seen the silence.
void RandomCaptureClient::beginNextWake()
{
    bool timedOut = false;
    for (wake_ = wakes_.next(); wake_.kind == RandomWake::Kind::timeout; wake_ = wakes_.next())
        timedOut = true;
    packet_ = 0;
    failureAsked_ = false;
    // Each new wake resets the per-drain state and arms the check that the loop waited before
    // draining.
    checkWait_ = true;
    if (timedOut)
        return;
    // At the end the stop flag, not the event, lets the loop leave. The event is auto-reset, so a
    // signal set now stays until the loop's next wait.
    if (wake_.kind == RandomWake::Kind::end)
        g_stop.store(1);
    else
        SetEvent(packetEvent_);
}

HRESULT STDMETHODCALLTYPE RandomCaptureClient::GetNextPacketSize(UINT32* framesInNextPacket)
{
    if (wake_.kind != RandomWake::Kind::drain || outstanding_) {
        ++violations_;
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    // The loop's wait consumes the auto-reset event, so if it is still signalled at the first call
    // of a wake, the loop drained again without waiting.
    if (checkWait_) {
        checkWait_ = false;
        if (WaitForSingleObject(packetEvent_, 0) == WAIT_OBJECT_0)
            ++violations_; // drained without having waited
    }
    if (packet_ < wake_.packetCount) {
        // A packet of no frames is still reported as ready: 0 would end the drain.
        *framesInNextPacket = wake_.frames[packet_] == 0 ? kBlockFrames : wake_.frames[packet_];
        return S_OK;
    }
    // After the last packet, a failed size starts the next wake and sends the loop back to its
    // wait, where that wake's signal is already set. failGetBuffer reports a packet so that the
    // loop asks for it.
    switch (wake_.ending) {
    case RandomWake::Ending::failPacketSize:
        beginNextWake();
        return AUDCLNT_E_DEVICE_INVALIDATED;
    case RandomWake::Ending::failGetBuffer:
        failureAsked_ = true;
        *framesInNextPacket = kBlockFrames;
        return S_OK;
    case RandomWake::Ending::ready:
        break;
    }
    *framesInNextPacket = 0;
    beginNextWake();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RandomCaptureClient::GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                                         UINT64*, UINT64*)
{
    // The failing packet is never handed out: no frames are counted and no release is expected.
    if (failureAsked_) {
        beginNextWake();
        return AUDCLNT_E_BUFFER_ERROR;
    }
    if (wake_.kind != RandomWake::Kind::drain || packet_ >= wake_.packetCount || outstanding_) {
        ++violations_;
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    const UINT32 frames = wake_.frames[packet_];
    const bool silent = wake_.silent[packet_];
    // Sample s of a packet that starts at frame n holds 2n + s as plain bits, so after 1000 frames
    // a packet's first frame holds 2000 and 2001. Silent frames advance the count too, as they do
    // in the checker.
    for (std::size_t sample = 0; sample < 2 * std::size_t{frames}; ++sample)
        samples_[sample] = silent ? kSilentGarbage : static_cast<std::uint32_t>(2 * frameCounter_ + sample);
    frameCounter_ += frames;
    ++packet_;
    ++packets_;
    *data = reinterpret_cast<BYTE*>(samples_.data());
    *framesToRead = frames;
    *flags = silent ? DWORD{AUDCLNT_BUFFERFLAGS_SILENT} : 0;
    outstanding_ = true;
    outstandingFrames_ = frames;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RandomCaptureClient::ReleaseBuffer(UINT32 framesRead)
{
    // Exactly the frames handed out must be released, and only once.
    if (!outstanding_ || framesRead != outstandingFrames_) {
        ++violations_;
        return AUDCLNT_E_INVALID_SIZE;
    }
    outstanding_ = false;
    return S_OK;
}

namespace {

// Hands out the stream one block at a time.
class BlockReader {
public:
    // Room for 64 blocks; a block that next() returns stays valid only until the next call.
    explicit BlockReader(OutputPipe& pipe) : pipe_(pipe), buffer_(64 * kBlockBytes) {}

    const char* next()
    {
        // With less than a block left, the remainder moves to the front and reading goes on until
        // a whole block is there. At the end of the stream the partial bytes stay for drain().
        if (end_ - start_ < kBlockBytes) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            while (end_ < kBlockBytes) {
                const std::size_t count = pipe_.read(buffer_.data() + end_, buffer_.size() - end_);
                if (count == 0)
                    return nullptr;
                end_ += count;
            }
        }
        const char* block = buffer_.data() + start_;
        start_ += kBlockBytes;
        return block;
    }

    // What is left after the last whole block, up to the end of the stream.
    std::uint64_t drain()
    {
        // Counts rather than keeps any bytes the loop wrote past the expected end, a partial block
        // included.
        std::uint64_t count = end_ - start_;
        start_ = end_ = 0;
        for (std::size_t got; (got = pipe_.read(buffer_.data(), buffer_.size())) != 0;)
            count += got;
        return count;
    }

private:
    OutputPipe& pipe_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Builds each expected block from the same frame numbering as the client and compares it with the
// next block read. Frames that do not fill a block stay in expected_ across wakes, as the loop
// holds them, until a silence burst drops them.
class StreamChecker {
public:
    explicit StreamChecker(BlockReader& reader) : reader_(reader) {}

    // False once the stream has ended.
    bool expectBlock()
    {
        const char* block = reader_.next();
        if (block == nullptr) {
            check_.endedEarly = true;
            return false;
        }
        if (std::memcmp(block, expected_.data(), kBlockBytes) != 0)
            noteWrongBlock(block);
        ++check_.blocks;
        return true;
    }

    bool expectFrames(UINT32 frames, bool silent)
    {
        for (UINT32 frame = 0; frame < frames; ++frame, ++frameCounter_) {
            expected_[fill_] = silent ? 0u : static_cast<std::uint32_t>(2 * frameCounter_);
            expected_[fill_ + 1] = silent ? 0u : static_cast<std::uint32_t>(2 * frameCounter_ + 1);
            fill_ += 2;
            if (fill_ == kBlockSamples) {
                fill_ = 0;
                if (!expectBlock())
                    return false;
            }
        }
        return true;
    }

    // The held frames are dropped; the caller expects the burst's blocks.
    void startSilence()
    {
        fill_ = 0;
        expected_.fill(0);
        ++check_.silenceBursts;
    }

    StreamCheck& result() { return check_; }

private:
    void noteWrongBlock(const char* block)
    {
        // Only the first wrong block is described. The search for its sample stops because the
        // block is already known to differ somewhere.
        if (check_.wrongBlocks++ != 0)
            return;
        std::size_t sample = 0;
        while (std::memcmp(block + 4 * sample, &expected_[sample], 4) == 0)
            ++sample;
        std::uint32_t got = 0;
        std::memcpy(&got, block + 4 * sample, 4);
        std::ostringstream text;
        text << "block " << check_.blocks << ", sample " << sample << ": expected bits " << std::hex
             << expected_[sample] << ", got " << got;
        check_.firstWrong = text.str();
    }

    BlockReader& reader_;
    StreamCheck check_;
    std::array<std::uint32_t, kBlockSamples> expected_{};
    std::size_t fill_ = 0;
    std::uint64_t frameCounter_ = 0;
};

// After a timed-out wait the loop waits again: signal it unless that wait is to time out too.
void arrangeWakeAfterTimeout(const RandomWake& next, HANDLE packetEvent)
{
    // A next wake that is itself a timeout gets no signal, so the loop's next wait times out as
    // well.
    if (next.kind == RandomWake::Kind::end)
        g_stop.store(1);
    else if (next.kind == RandomWake::Kind::drain)
        SetEvent(packetEvent);
}

} // namespace

// Walks the same wakes as the client. Drains that end in a failure add no frames, so they need no
// case of their own.
StreamCheck checkStream(const RandomRun& run, OutputPipe& pipe, HANDLE packetEvent)
{
    RandomWakes wakes(run);
    BlockReader reader(pipe);
    StreamChecker checker(reader);
    RandomWake wake = wakes.next();
    while (wake.kind != RandomWake::Kind::end) {
        if (wake.kind == RandomWake::Kind::timeout) {
            checker.startSilence();
            // Reading the burst's first block shows the wait has already timed out. Only then may
            // the next wake be signalled, or the signal would reach that wait instead. The writer
            // cannot have finished the burst yet, since the pipe holds less than 50 blocks.
            if (!checker.expectBlock())
                break;
            wake = wakes.next();
            arrangeWakeAfterTimeout(wake, packetEvent);
            bool streamGoesOn = true;
            for (int block = 1; block < kSilenceBlocks && streamGoesOn; ++block)
                streamGoesOn = checker.expectBlock();
            if (!streamGoesOn)
                break;
            continue;
        }
        bool streamGoesOn = true;
        for (std::size_t packet = 0; packet < wake.packetCount && streamGoesOn; ++packet)
            streamGoesOn = checker.expectFrames(wake.frames[packet], wake.silent[packet]);
        if (!streamGoesOn)
            break;
        wake = wakes.next();
    }
    StreamCheck check = checker.result();
    // Whatever follows the last expected block is counted, so any extra output shows in
    // bytesAfterEnd.
    check.bytesAfterEnd = reader.drain();
    return check;
}

RandomCapture captureRandomRun(const RandomRun& run, const LoopRunner& runLoop)
{
    RandomCapture result;
    ignoreBrokenPipe();
    // The stop flag ends the run and may still be set from an earlier one.
    g_stop.store(0);
    const std::unique_ptr<OutputPipe> pipe = OutputPipe::open();
    if (!pipe)
        return result;
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    RandomCaptureClient client(run, event);
    std::vector<float> blockBuffer(kBlockSamples);

    // The checker reads while the loop writes; the pipe holds far less than the run, so the loop
    // would otherwise block.
    std::thread reader([&] { result.check = checkStream(run, *pipe, event); });
    client.start();
    // runLoop decides how the loop is called, so a caller can wrap the call, as the allocation
    // test does by counting allocations around it.
    runLoop([&] { runCaptureLoop(event, &client, blockBuffer.data(), pipe->writer()); });
    // The writer closes only after the loop returns; the checker's final drain then sees the end,
    // and only then can the reader be joined.
    pipe->closeWriter();
    reader.join();
    CloseHandle(event);
    result.ran = true;
    result.clientViolations = client.violations();
    return result;
}

} // namespace sonwick::test
