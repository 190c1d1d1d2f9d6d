#pragma once
#include <cstdio>

#include "platform/audio.h"

namespace sonwick {

constexpr UINT32 kBlockFrames = 480;
constexpr UINT32 kBlockSamples = 2 * kBlockFrames;
constexpr SIZE_T kBlockBytes = kBlockSamples * sizeof(float);
constexpr DWORD kPacketWaitMs = 500;
constexpr int kSilenceBlocks = 50;

// Drains captured packets into 10 ms blocks of blockBuffer (kBlockSamples floats) and writes
// each full block to output in one fwrite; after kPacketWaitMs without a packet it writes
// kSilenceBlocks blocks of silence instead. Returns once g_stop is seen set, or as soon as a
// block is not written in full.
void runCaptureLoop(HANDLE packetEvent, IAudioCaptureClient* captureClient, float* blockBuffer,
                    std::FILE* output);

} // namespace sonwick
