// The capture loop against the floor that the output contract sets: one 3,840-byte fwrite per
// block to the same sink. Both write to /dev/null, unbuffered as the tool's standard output is,
// so that the difference is the loop's own work: the capture-client calls, the copy into the
// block buffer and the waits. Run both in one process, interleaved, and compare the medians:
//   capture_loop_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// The last lines printed give each configuration's median time per block against the floor's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "stream/capture_loop.h"
#include "stream/stop_flag.h"

namespace {

constexpr std::int64_t kBlocksPerRun = 1000;

// Packets of frames taken in turn from a ring of 100 ms of sound, about what a shared-mode
// capture buffer holds, a given number of them ready at each wake of the loop; after the run's
// frames it sets the stop flag as the watcher would.
class InMemoryCaptureClient final : public IAudioCaptureClient {
public:
    InMemoryCaptureClient(HANDLE packetEvent, UINT32 packetFrames, int packetsPerWake)
        : packetEvent_(packetEvent), packetFrames_(packetFrames), packetsPerWake_(packetsPerWake),
          sound_(2 * (kRingFrames + std::size_t{packetFrames}))
    {
        for (std::size_t sample = 0; sample < sound_.size(); ++sample)
            sound_[sample] = static_cast<float>(sample % 2000) / 1000.0f - 1.0f;
    }

    void startRun(std::uint64_t frames)
    {
        framesLeft_ = frames;
        packetsThisWake_ = 0;
        sonwick::g_stop.store(0);
        SetEvent(packetEvent_);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) override
    {
        if (framesLeft_ == 0) {
            *framesInNextPacket = 0;
            sonwick::g_stop.store(1);
            return S_OK;
        }
        if (packetsThisWake_ == packetsPerWake_) {
            packetsThisWake_ = 0;
            *framesInNextPacket = 0;
            SetEvent(packetEvent_);
            return S_OK;
        }
        *framesInNextPacket = packetFrames_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags, UINT64*,
                                        UINT64*) override
    {
        const UINT32 frames = framesLeft_ < packetFrames_ ? static_cast<UINT32>(framesLeft_) : packetFrames_;
        *data = reinterpret_cast<BYTE*>(sound_.data() + 2 * position_);
        *framesToRead = frames;
        *flags = 0;
        position_ = (position_ + frames) % kRingFrames;
        framesLeft_ -= frames;
        ++packetsThisWake_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32) override { return S_OK; }

private:
    static constexpr std::size_t kRingFrames = 4800;
    const HANDLE packetEvent_;
    const UINT32 packetFrames_;
    const int packetsPerWake_;
    std::vector<float> sound_;
    std::uint64_t framesLeft_ = 0;
    std::size_t position_ = 0;
    int packetsThisWake_ = 0;
};

std::FILE* openNullSink()
{
    std::FILE* sink = std::fopen("/dev/null", "wb");
    if (sink != nullptr)
        std::setvbuf(sink, nullptr, _IONBF, 0);
    return sink;
}

void reportBlocks(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * kBlocksPerRun);
    state.SetBytesProcessed(state.iterations() * kBlocksPerRun * static_cast<std::int64_t>(sonwick::kBlockBytes));
}

void WriteFloor(benchmark::State& state)
{
    std::FILE* sink = openNullSink();
    std::vector<float> block(sonwick::kBlockSamples, 0.25f);
    for (auto _ : state) {
        for (std::int64_t written = 0; written < kBlocksPerRun; ++written)
            benchmark::DoNotOptimize(std::fwrite(block.data(), sizeof(float), sonwick::kBlockSamples, sink));
    }
    reportBlocks(state);
    std::fclose(sink);
}

// The floor plus the one copy that the loop must make: each block is gathered into a block
// buffer from a ring of the same size as the capture client's before it is written.
void CopyThenWriteFloor(benchmark::State& state)
{
    std::FILE* sink = openNullSink();
    std::vector<float> ring(2 * 4800, 0.25f);
    std::vector<float> block(sonwick::kBlockSamples);
    std::size_t position = 0;
    for (auto _ : state) {
        for (std::int64_t written = 0; written < kBlocksPerRun; ++written) {
            std::memcpy(block.data(), ring.data() + position, sonwick::kBlockBytes);
            position = (position + sonwick::kBlockSamples) % ring.size();
            benchmark::DoNotOptimize(std::fwrite(block.data(), sizeof(float), sonwick::kBlockSamples, sink));
        }
    }
    reportBlocks(state);
    std::fclose(sink);
}

// Arguments: frames per packet, packets ready at each wake.
void CaptureLoop(benchmark::State& state)
{
    std::FILE* sink = openNullSink();
    const HANDLE packetEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    InMemoryCaptureClient client(packetEvent, static_cast<UINT32>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<float> blockBuffer(sonwick::kBlockSamples);
    for (auto _ : state) {
        client.startRun(std::uint64_t{kBlocksPerRun} * sonwick::kBlockFrames);
        sonwick::runCaptureLoop(packetEvent, &client, blockBuffer.data(), sink);
    }
    reportBlocks(state);
    CloseHandle(packetEvent);
    std::fclose(sink);
}

BENCHMARK(WriteFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(CopyThenWriteFloor)->Unit(benchmark::kMicrosecond);
// A second of ready packets per wake: the drain's own cost. Then packets that straddle blocks.
// Then one 10 ms packet per wake, as the audio service delivers them: each adds a signal and
// a wait of the platform's event.
BENCHMARK(CaptureLoop)
    ->ArgNames({"frames", "perWake"})
    ->Args({480, 100})
    ->Args({441, 100})
    ->Args({480, 1})
    ->Unit(benchmark::kMicrosecond);

// Prints, after the usual report, each loop configuration's median against the floor's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the lines are meant to be read in logs and compared.
    RatioReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (median || single)
                medians_[run.run_name.str()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto floor = medians_.find("WriteFloor");
        if (floor == medians_.end())
            return;
        const Times& base = floor->second;
        for (const auto& [name, times] : medians_) {
            if (name == floor->first)
                continue;
            std::printf("%-36s real %.3f x the floor (%.0f ns a block against %.0f), cpu %.3f x (%.0f ns against %.0f)\n",
                        name.c_str(), times.real / base.real, perBlock(times.real), perBlock(base.real),
                        times.cpu / base.cpu, perBlock(times.cpu), perBlock(base.cpu));
        }
    }

private:
    struct Times {
        double real;
        double cpu;
    };
    // The times are per run of kBlocksPerRun blocks, in microseconds.
    static double perBlock(double microseconds) { return 1000.0 * microseconds / kBlocksPerRun; }

    std::map<std::string, Times> medians_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
