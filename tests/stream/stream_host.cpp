// The tool's streaming stage on its real standard streams: standard output prepared as the run
// sequence prepares it, the stop watcher on standard input, and the capture loop fed by a
// capture client that always has sound ready. Sample k of the stream holds the bits of k, so
// every byte value, those that a text-mode stream would translate included, goes through.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/audio.h"
#include "stream/capture_loop.h"
#include "stream/standard_output.h"
#include "stream/stop_watcher.h"

namespace {

// Three packets of 333 frames for every wake, and the event signalled again as each drain ends.
class EndlessCaptureClient final : public IAudioCaptureClient {
public:
    explicit EndlessCaptureClient(HANDLE packetEvent) : packetEvent_(packetEvent), samples_(2 * kPacketFrames) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) override
    {
        if (packetsThisWake_ == kPacketsPerWake) {
            packetsThisWake_ = 0;
            *framesInNextPacket = 0;
            SetEvent(packetEvent_);
            return S_OK;
        }
        *framesInNextPacket = kPacketFrames;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags, UINT64*,
                                        UINT64*) override
    {
        for (std::uint32_t& sample : samples_)
            sample = nextSample_++;
        ++packetsThisWake_;
        *data = reinterpret_cast<BYTE*>(samples_.data());
        *framesToRead = kPacketFrames;
        *flags = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32) override { return S_OK; }

private:
    static constexpr UINT32 kPacketFrames = 333;
    static constexpr int kPacketsPerWake = 3;
    const HANDLE packetEvent_;
    std::vector<std::uint32_t> samples_;
    std::uint32_t nextSample_ = 0;
    int packetsThisWake_ = 0;
};

} // namespace

int main()
{
    sonwick::prepareStandardOutput();
    const HANDLE packetEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EndlessCaptureClient client(packetEvent);
    const HANDLE watcher = CreateThread(nullptr, 0, sonwick::stdinWatcher, nullptr, 0, nullptr);
    if (watcher == nullptr)
        return 2;
    // Closing the handle neither waits for nor ends the thread. The tool keeps it to the end,
    // which a leak checker would report here.
    CloseHandle(watcher);
    auto* blockBuffer = static_cast<float*>(std::malloc(sonwick::kBlockBytes));
    sonwick::runCaptureLoop(packetEvent, &client, blockBuffer, stdout);
    std::free(blockBuffer);
    CloseHandle(packetEvent);
    return 0;
}
