#pragma once
// Long runs of the capture loop: a capture client that hands out packets of random sizes drawn
// from a seed, with silent packets, failures and a few timed-out waits among them, and a reader
// that draws the same sequence from the same seed and checks every block that the loop wrote.
// Sample bits count the frames handed out (frame f holds 2f and 2f + 1), so any lost, repeated
// or misplaced frame shows. The client allocates nothing once made.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "output_pipe.h"
#include "platform/audio.h"

namespace sonwick::test {

struct RandomWake {
    enum class Kind { drain, timeout, end };
    enum class Ending { ready, failPacketSize, failGetBuffer };
    static constexpr std::size_t kMaxPackets = 4;
    static constexpr UINT32 kMaxFrames = 1100;

    Kind kind = Kind::end;
    std::size_t packetCount = 0;
    std::array<UINT32, kMaxPackets> frames{};
    std::array<bool, kMaxPackets> silent{};
    Ending ending = Ending::ready;
};

struct RandomRun {
    std::uint64_t seed = 1;
    std::uint64_t totalFrames = 0; // the run ends with the first wake past this many frames
    int timeouts = 0;              // spread evenly over the run
};

class RandomWakes {
public:
    explicit RandomWakes(const RandomRun& run);
    RandomWake next();

private:
    std::uint64_t draw();
    std::uint64_t below(std::uint64_t bound) { return draw() % bound; }

    const RandomRun run_;
    std::uint64_t state_;
    std::uint64_t frames_ = 0;
    int timeoutsGiven_ = 0;
};

class RandomCaptureClient final : public IAudioCaptureClient {
public:
    RandomCaptureClient(const RandomRun& run, HANDLE packetEvent);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                        UINT64* devicePosition, UINT64* qpcPosition) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) override;

    // Arranges the first wake; each drain arranges the next, except that the wake after a
    // timed-out wait is arranged by the reader, which alone sees the silence.
    void start() { beginNextWake(); }

    int violations() const { return violations_; }
    std::uint64_t packetsHandedOut() const { return packets_; }

private:
    void beginNextWake();

    RandomWakes wakes_;
    const HANDLE packetEvent_;
    RandomWake wake_;
    std::size_t packet_ = 0;
    bool failureAsked_ = false;
    bool checkWait_ = false;
    bool outstanding_ = false;
    UINT32 outstandingFrames_ = 0;
    std::uint64_t frameCounter_ = 0;
    std::uint64_t packets_ = 0;
    int violations_ = 0;
    std::vector<std::uint32_t> samples_;
};

struct StreamCheck {
    std::uint64_t blocks = 0;
    std::uint64_t silenceBursts = 0;
    std::uint64_t wrongBlocks = 0;
    std::string firstWrong; // where the first wrong block was, and what it held
    std::uint64_t bytesAfterEnd = 0; // written past what the run should produce
    bool endedEarly = false;         // the stream ended before the run's last block
};

// Reads the whole stream from pipe and checks it against the run. When it has seen the first
// block of a burst it arranges the wake that follows the timed-out wait.
StreamCheck checkStream(const RandomRun& run, OutputPipe& pipe, HANDLE packetEvent);

struct RandomCapture {
    bool ran = false; // false when no pipe could be had
    StreamCheck check;
    int clientViolations = 0;
};

// Calls the loop it is given; a test may watch the loop's run from around that call.
using LoopRunner = std::function<void(const std::function<void()>& loop)>;

// Runs the capture loop over the run's packets from a clear stop flag, into a real pipe that a
// reader thread checks block by block, until the run ends.
RandomCapture captureRandomRun(const RandomRun& run,
                               const LoopRunner& runLoop = [](const std::function<void()>& loop) { loop(); });

} // namespace sonwick::test
