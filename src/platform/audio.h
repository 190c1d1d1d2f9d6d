#pragma once
// The audio service: process-loopback activation, IAudioClient and IAudioCaptureClient.
#if defined(_WIN32)
#include "platform/windows/win32.h"
#else
#include "platform/linux/audio.h"
#endif
