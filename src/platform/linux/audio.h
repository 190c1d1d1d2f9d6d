/*
 * Declares the Core Audio surface the capture code calls: result codes, stream and buffer flags,
 * the packed wave format record, the capture interfaces and the process-loopback activation
 * records. In the Core Audio order, ActivateAudioInterfaceAsync hands its completion handler an
 * IActivateAudioInterfaceAsyncOperation. GetActivateResult on it yields the activation's result
 * and the activated interface. An IAudioClient is then initialised, started and asked through
 * GetService for an IAudioCaptureClient, which hands out packets.
 */
#pragma once
// The audio service with the shape of Windows Core Audio: the same interfaces, slots, records,
// flags and result codes, so that the capture code is one text for every platform.
#include "platform/linux/com.h"
#include "platform/linux/kernel.h"

// Each failure code ORs a small code into 0x88890000 and hands the bits to hresultFromBits, so
// AUDCLNT_E_DEVICE_INVALIDATED is built from 0x88890004.
constexpr HRESULT audclntError(std::uint32_t code) { return hresultFromBits(0x88890000u | code); }

constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = audclntError(0x001);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = audclntError(0x002);
constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = audclntError(0x003);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = audclntError(0x004);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = audclntError(0x005);
constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = audclntError(0x006);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = audclntError(0x007);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = audclntError(0x008);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = audclntError(0x009);
constexpr HRESULT AUDCLNT_E_BUFFER_OPERATION_PENDING = audclntError(0x00b);
constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = audclntError(0x00e);
constexpr HRESULT AUDCLNT_E_BUFFER_ERROR = audclntError(0x018);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = audclntError(0x010);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = audclntError(0x011);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = audclntError(0x014);
constexpr HRESULT AUDCLNT_E_INVALID_STREAM_FLAG = audclntError(0x021);
// What Windows' device enumerator answers when the system has no audio device:
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
constexpr HRESULT E_NOTFOUND = hresultFromBits(0x80070490u);
// Built from the bare value instead of through audclntError: its top bit is clear, so it is a
// success code that SUCCEEDED accepts, not a failure.
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = 0x08890001;

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

// Bits to OR together into Initialize's streamFlags; each is a single distinct bit, so any set of
// them combines without overlap.
constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;
constexpr DWORD AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;
constexpr DWORD AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;

// Bits that GetBuffer reports through its flags argument for the packet it returns; test each one
// with a bitwise AND.
enum _AUDCLNT_BUFFERFLAGS {
    AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1,
    AUDCLNT_BUFFERFLAGS_SILENT = 0x2,
    AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4,
};

constexpr WORD WAVE_FORMAT_PCM = 1;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 3;

#pragma pack(push, 1)
// Packed to one byte, the record is 18 bytes (two WORDs, two DWORDs, three WORDs), as Windows lays
// it out; natural alignment would pad it to 20. By the wave format rules, nBlockAlign is nChannels
// times wBitsPerSample / 8, and nAvgBytesPerSec is nSamplesPerSec times nBlockAlign: 2 channels of
// 32-bit float at 48000 Hz give 8 and 384,000.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)

// The methods must keep this order, since it is the slot order callers reach them by. The
// protected destructor leaves Release as the only way to free an implementation.
struct IAudioClient : IUnknown {
    // bufferDuration and periodicity are REFERENCE_TIME values, counted in 100-nanosecond units as
    // on Windows.
    virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                                 REFERENCE_TIME bufferDuration,
                                                 REFERENCE_TIME periodicity,
                                                 const WAVEFORMATEX* format,
                                                 LPCGUID audioSessionGuid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* bufferFrames) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* paddingFrames) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode,
                                                        const WAVEFORMATEX* format,
                                                        WAVEFORMATEX** closestMatch) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** deviceFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                                      REFERENCE_TIME* minimumPeriod) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) = 0;

protected:
    ~IAudioClient() = default;
};

struct IAudioCaptureClient : IUnknown {
    // In the Core Audio order, each successful GetBuffer is answered by one ReleaseBuffer with the
    // frames consumed, before the next GetBuffer.
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                                UINT64* devicePosition, UINT64* qpcPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) = 0;

protected:
    ~IAudioCaptureClient() = default;
};

struct IActivateAudioInterfaceAsyncOperation : IUnknown {
    // Gives both the activation's own result and, when that succeeded, the activated interface;
    // this call returning success does not by itself mean the activation did.
    virtual HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* activateResult,
                                                        IUnknown** activatedInterface) = 0;

protected:
    ~IActivateAudioInterfaceAsyncOperation() = default;
};

struct IActivateAudioInterfaceCompletionHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE
    ActivateCompleted(IActivateAudioInterfaceAsyncOperation* activateOperation) = 0;

protected:
    ~IActivateAudioInterfaceCompletionHandler() = default;
};

extern const IID IID_IAudioClient;
extern const IID IID_IAudioCaptureClient;
extern const IID IID_IActivateAudioInterfaceCompletionHandler;
extern const IID IID_IActivateAudioInterfaceAsyncOperation;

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
// The record travels inside a PROPVARIANT blob, so its size is fixed at 12 bytes: a 4-byte
// activation type followed by the 8-byte process loopback parameters.
static_assert(sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) == 12);

// The device interface path given to ActivateAudioInterfaceAsync for a process loopback
// activation.
#define VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK L"VAD\\Process_Loopback"

// Starts the activation of an audio interface on the device that path names. The handler's
// ActivateCompleted is called once, on a thread of the service or before this returns, unless
// the request itself is refused, which this result then reports.
HRESULT ActivateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID riid,
                                    PROPVARIANT* activationParams,
                                    IActivateAudioInterfaceCompletionHandler* completionHandler,
                                    IActivateAudioInterfaceAsyncOperation** activationOperation);
