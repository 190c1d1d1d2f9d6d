#pragma once
// Windows: the system's own headers, plus what older SDKs (mingw-w64 10 among them) lack.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <audioclient.h>
#include <fcntl.h>
#include <io.h>
#include <mmdeviceapi.h>
#include <objbase.h>
#include <propidl.h>

#include <cstdio>
#include <cstdlib>

#if __has_include(<audioclientactivationparams.h>)
#include <audioclientactivationparams.h>
#else
// The process-loopback activation record: 12 bytes, three little-endian 32-bit fields.
enum AUDIOCLIENT_ACTIVATION_TYPE {
    AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT = 0,
    AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK = 1,
};

enum PROCESS_LOOPBACK_MODE {
    PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0,
    PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1,
};

struct AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS {
    DWORD TargetProcessId;
    PROCESS_LOOPBACK_MODE ProcessLoopbackMode;
};

struct AUDIOCLIENT_ACTIVATION_PARAMS {
    AUDIOCLIENT_ACTIVATION_TYPE ActivationType;
    union {
        AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS ProcessLoopbackParams;
    };
};

#define VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK L"VAD\\Process_Loopback"
#endif
static_assert(sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) == 12);

// Neither the SDK's headers nor its import libraries define these identifiers as data, so
// the platform layer does (windows/guids.cpp).
extern "C" const IID IID_IAudioClient;
extern "C" const IID IID_IAudioCaptureClient;
extern "C" const IID IID_IActivateAudioInterfaceCompletionHandler;
extern "C" const IID IID_IActivateAudioInterfaceAsyncOperation;

// msvcrt's own conversions: unsigned long is 32 bits here.
inline ULONG crtStrtoul(const char* text, char** end, int base)
{
    return std::strtoul(text, end, base);
}

inline UINT64 crtStrtoui64(const char* text, char** end, int base)
{
    return _strtoui64(text, end, base);
}

// A write to a pipe whose reader has gone already fails without ending the process.
inline void ignoreBrokenPipe() {}

// A Windows pipe's capacity is set by whoever creates it; its reader chooses it.
inline void holdTwoSecondsInPipe(int) {}
