#pragma once
// A capture client that plays a script: the packets the audio service would have ready after
// each wake of the capture loop, the failures it would report, and the waits that would time
// out. It drives the packet event as the service does, and checks that the loop asks for,
// takes and gives back packets as the interface requires.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace sonwick::test {

struct DrainStep {
    enum class Kind { packet, failPacketSize, failGetBuffer, setStopFlag, failLaterWrites };
    Kind kind = Kind::packet;
    UINT32 reportedFrames = 0; // what GetNextPacketSize answers
    UINT32 frames = 0;         // what GetBuffer hands out
    DWORD flags = 0;
    bool withoutData = false;              // GetBuffer hands out no data pointer
    std::vector<std::uint32_t> sampleBits; // repeated over the packet; empty: a pattern
};

// What one return of the loop's wait finds: either a signalled event and the calls of the drain
// that follows, or a wait that times out.
struct Wake {
    bool timesOut = false;
    std::vector<DrainStep> drain;
};
using Script = std::vector<Wake>;

Wake drain(std::vector<DrainStep> steps);
Wake timeout();
DrainStep packet(UINT32 frames);
DrainStep silentPacket(UINT32 frames);
DrainStep packetWithFlags(UINT32 frames, DWORD flags);
DrainStep packetReporting(UINT32 reportedFrames, UINT32 frames);
DrainStep packetWithoutData(UINT32 frames);
DrainStep packetOfBits(std::vector<std::uint32_t> bits, UINT32 frames);
DrainStep failPacketSize();
DrainStep failGetBuffer(UINT32 frames);
DrainStep setStopFlag();
DrainStep failLaterWrites();

// The bits of every sample of the packet-th packet handed out (counting packets only), as the
// client hands them out. Silent packets hold garbage, never zeros.
std::vector<std::uint32_t> packetSampleBits(const Script& script, std::size_t packet);

class ScriptedCaptureClient final : public IAudioCaptureClient {
public:
    // failWrites is called where the script says that later writes are to fail.
    ScriptedCaptureClient(Script script, HANDLE packetEvent, std::function<void()> failWrites);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                        UINT64* devicePosition, UINT64* qpcPosition) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) override;

    // Arranges the first wake. Then each drain arranges the next one when it ends, except after
    // a wake that times out: whoever sees its silence calls beginNextWake.
    void start();
    void beginNextWake();

    const std::vector<UINT32>& releases() const { return releases_; }
    const std::vector<std::string>& violations() const { return violations_; }
    // Every step of the script has been played.
    bool finished() const;

private:
    void arrangeWake(std::size_t wake);
    const std::vector<DrainStep>& currentSteps() const;
    void runActions();
    void checkWaitedForSignal();
    void violation(std::string text);

    const Script script_;
    const HANDLE packetEvent_;
    const std::function<void()> failWrites_;
    std::vector<std::vector<std::uint32_t>> packets_; // the data of each packet handed out
    std::atomic<std::size_t> wake_{0};
    std::atomic<std::size_t> step_{0};
    bool waitChecked_ = false;
    bool sizeAsked_ = false;
    bool outstanding_ = false;
    UINT32 outstandingFrames_ = 0;
    std::size_t packetsHandedOut_ = 0;
    std::vector<UINT32> releases_;
    std::vector<std::string> violations_;
    ULONG references_ = 1;
};

} // namespace sonwick::test
