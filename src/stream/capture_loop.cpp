#include "stream/capture_loop.h"

#include <algorithm>
#include <cstring>

#include "stream/stop_flag.h"

namespace sonwick {
namespace {

constexpr SIZE_T kFrameBytes = 2 * sizeof(float);

bool writeBlock(const float* blockBuffer, std::FILE* output)
{
    return std::fwrite(blockBuffer, sizeof(float), kBlockSamples, output) == kBlockSamples;
}

// Whatever a partly filled block held is dropped: silence replaces the whole wait.
bool writeSilence(float* blockBuffer, std::FILE* output)
{
    std::fill_n(blockBuffer, kBlockSamples, 0.0f);
    for (int block = 0; block < kSilenceBlocks; ++block) {
        if (!writeBlock(blockBuffer, output))
            return false;
    }
    return true;
}

class BlockWriter {
public:
    BlockWriter(float* blockBuffer, std::FILE* output) : buffer_(blockBuffer), output_(output) {}

    // Appends the packet's frames, writing every block they complete. Samples are copied as
    // bytes so that every bit pattern, NaN payloads included, reaches the output unchanged.
    // False when a block could not be written in full.
    bool append(const BYTE* frames, UINT32 frameCount, bool silent)
    {
        UINT32 done = 0;
        while (done < frameCount) {
            const UINT32 room = (kBlockSamples - fill_) / 2;
            const UINT32 take = std::min(room, frameCount - done);
            float* destination = buffer_ + fill_;
            if (silent)
                std::memset(destination, 0, take * kFrameBytes);
            else
                std::memcpy(destination, frames + done * kFrameBytes, take * kFrameBytes);
            fill_ += 2 * take;
            done += take;
            if (fill_ == kBlockSamples) {
                if (!writeBlock(buffer_, output_))
                    return false;
                fill_ = 0;
            }
        }
        return true;
    }

    bool writeSilenceBurst()
    {
        fill_ = 0;
        return writeSilence(buffer_, output_);
    }

private:
    float* const buffer_;
    std::FILE* const output_;
    UINT32 fill_ = 0; // samples held in buffer_: always even, below kBlockSamples between calls
};

enum class DrainEnd { noMorePackets, outputShort };

// Takes every ready packet, releasing each with the frame count it was handed out with.
DrainEnd drainReadyPackets(IAudioCaptureClient* captureClient, BlockWriter& writer)
{
    for (;;) {
        UINT32 nextFrames = 0;
        if (FAILED(captureClient->GetNextPacketSize(&nextFrames)) || nextFrames == 0)
            return DrainEnd::noMorePackets;
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (FAILED(captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr)))
            return DrainEnd::noMorePackets;
        // A packet without data can only be written as silence.
        const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr;
        const bool written = writer.append(data, frames, silent);
        captureClient->ReleaseBuffer(frames);
        if (!written)
            return DrainEnd::outputShort;
    }
}

} // namespace

void runCaptureLoop(HANDLE packetEvent, IAudioCaptureClient* captureClient, float* blockBuffer,
                    std::FILE* output)
{
    BlockWriter writer(blockBuffer, output);
    for (;;) {
        if (g_stop.load() != 0)
            return;
        // A failed wait is treated like a signal: the drain finds out whether anything is ready.
        if (WaitForSingleObject(packetEvent, kPacketWaitMs) == WAIT_TIMEOUT) {
            if (!writer.writeSilenceBurst())
                return;
            continue;
        }
        if (drainReadyPackets(captureClient, writer) == DrainEnd::outputShort)
            return;
    }
}

} // namespace sonwick
