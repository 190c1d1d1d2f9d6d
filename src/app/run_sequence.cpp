#include "app/run_sequence.h"

#include <cstdio>
#include <cstdlib>

#include "app/diagnostics.h"
#include "app/exit_status.h"
#include "capture/activation_handler.h"
#include "capture/process_loopback.h"
#include "platform/com.h"
#include "platform/kernel.h"
#include "stream/capture_loop.h"
#include "stream/standard_output.h"
#include "stream/stop_watcher.h"

namespace sonwick {
namespace {

void joinMultithreadedApartment()
{
    requireSuccess(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "CoInitializeEx");
}

HRESULT lastErrorAsResult()
{
    const DWORD error = GetLastError();
    return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// The thread is never waited for and its handle never closed: it may still be blocked in a
// read of standard input when the process ends. Without it nothing could stop the capture,
// so failing to start it ends the run.
void startStopWatcher()
{
    const HANDLE watcher = CreateThread(nullptr, 0, stdinWatcher, nullptr, 0, nullptr);
    if (watcher == nullptr)
        fail("CreateThread(stdinWatcher)", lastErrorAsResult());
}

// The loop has nowhere to put a frame without it. malloc leaves no error code of its own.
float* allocateBlockBuffer()
{
    auto* blockBuffer = static_cast<float*>(std::malloc(kBlockBytes));
    if (blockBuffer == nullptr)
        fail("malloc(blockBuffer)", E_OUTOFMEMORY);
    return blockBuffer;
}

} // namespace

int runCapture(const CaptureTarget& target)
{
    prepareStandardOutput();
    joinMultithreadedApartment();

    // Lives in this frame for the whole run: the audio service holds its address.
    ActivationHandler handler;
    CaptureStream capture = setUpCapture(target, handler);
    startStopWatcher();
    float* blockBuffer = allocateBlockBuffer();

    runCaptureLoop(capture.packetEvent(), capture.captureClient(), blockBuffer, stdout);

    capture.tearDown();
    std::free(blockBuffer);
    CoUninitialize();
    return kExitCaptureEnded;
}

} // namespace sonwick
