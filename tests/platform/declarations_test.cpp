// The values and layouts the tool relies on, as Windows defines them. In the Windows build this
// checks the system's own headers; in the Linux build it checks that our layer gives the same.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "platform/audio.h"
#include "platform/com.h"
#include "platform/kernel.h"

namespace {

// HRESULT is signed, so failure codes with the top bit set are compared as unsigned bits against
// their hex form.
std::uint32_t bits(HRESULT result) { return static_cast<std::uint32_t>(result); }

TEST(Declarations, ResultCodes)
{
    EXPECT_EQ(bits(S_OK), 0u);
    EXPECT_EQ(bits(S_FALSE), 1u);
    EXPECT_EQ(bits(E_FAIL), 0x80004005u);
    EXPECT_EQ(bits(E_POINTER), 0x80004003u);
    EXPECT_EQ(bits(E_NOINTERFACE), 0x80004002u);
    EXPECT_EQ(bits(E_INVALIDARG), 0x80070057u);
    EXPECT_EQ(bits(E_OUTOFMEMORY), 0x8007000eu);
    EXPECT_EQ(bits(RPC_E_CHANGED_MODE), 0x80010106u);
    EXPECT_EQ(bits(AUDCLNT_E_SERVICE_NOT_RUNNING), 0x88890010u);
    EXPECT_EQ(bits(AUDCLNT_E_UNSUPPORTED_FORMAT), 0x88890008u);
    EXPECT_EQ(bits(AUDCLNT_E_NOT_INITIALIZED), 0x88890001u);
    EXPECT_EQ(bits(AUDCLNT_E_ALREADY_INITIALIZED), 0x88890002u);
    // HRESULT_FROM_WIN32 puts the Win32 code in the low bits under the 0x8007 prefix, like
    // E_INVALIDARG and E_OUTOFMEMORY above.
    EXPECT_EQ(bits(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), 0x80070002u);
    // SUCCEEDED and FAILED test the sign only, so S_FALSE, which is 1, counts as success.
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(Declarations, KernelConstants)
{
    EXPECT_EQ(WAIT_OBJECT_0, 0u);
    EXPECT_EQ(WAIT_TIMEOUT, 0x102u);
    EXPECT_EQ(WAIT_FAILED, 0xffffffffu);
    EXPECT_EQ(INFINITE, 0xffffffffu);
    // The standard input handle is -10 taken as a DWORD.
    EXPECT_EQ(STD_INPUT_HANDLE, static_cast<DWORD>(-10));
    EXPECT_EQ(PROCESS_QUERY_LIMITED_INFORMATION, 0x1000u);
    EXPECT_EQ(COINIT_MULTITHREADED, 0u);
}

TEST(Declarations, AudioConstants)
{
    EXPECT_EQ(AUDCLNT_SHAREMODE_SHARED, 0);
    // The flags are cast to DWORD so the comparison holds however they are declared.
    EXPECT_EQ(static_cast<DWORD>(AUDCLNT_STREAMFLAGS_LOOPBACK), 0x00020000u);
    EXPECT_EQ(static_cast<DWORD>(AUDCLNT_STREAMFLAGS_EVENTCALLBACK), 0x00040000u);
    EXPECT_EQ(AUDCLNT_BUFFERFLAGS_SILENT, 0x2);
    EXPECT_EQ(WAVE_FORMAT_IEEE_FLOAT, 3);
    EXPECT_EQ(VT_BLOB, 65);
    EXPECT_EQ(AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK, 1);
    EXPECT_EQ(PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE, 0);
    EXPECT_EQ(PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE, 1);
    // The wide string is compared by content, not by pointer.
    EXPECT_STREQ(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK, L"VAD\\Process_Loopback");
}

// The activation record goes to the audio service as 12 bytes: type, pid, mode.
TEST(Declarations, ActivationRecordLayout)
{
    // 12 bytes is three 4-byte fields with no padding between them.
    EXPECT_EQ(sizeof(AUDIOCLIENT_ACTIVATION_PARAMS), 12u);
    EXPECT_EQ(offsetof(AUDIOCLIENT_ACTIVATION_PARAMS, ActivationType), 0u);
    EXPECT_EQ(offsetof(AUDIOCLIENT_ACTIVATION_PARAMS, ProcessLoopbackParams), 4u);
    EXPECT_EQ(offsetof(AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS, TargetProcessId), 0u);
    EXPECT_EQ(offsetof(AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS, ProcessLoopbackMode), 4u);
}

TEST(Declarations, FormatAndEnvelopeLayouts)
{
    // 18 bytes means the structure is packed: cbSize sits at 16 with no padding after it.
    EXPECT_EQ(sizeof(WAVEFORMATEX), 18u);
    EXPECT_EQ(offsetof(WAVEFORMATEX, nSamplesPerSec), 4u);
    EXPECT_EQ(offsetof(WAVEFORMATEX, nBlockAlign), 12u);
    EXPECT_EQ(offsetof(WAVEFORMATEX, cbSize), 16u);
    EXPECT_EQ(sizeof(GUID), 16u);
    // An 8-byte header comes before the union, and the blob (a count and a pointer, padded to two
    // pointers) sets its size: 8 + 16 = 24 bytes on 64-bit and 8 + 8 = 16 on 32-bit.
    EXPECT_EQ(sizeof(PROPVARIANT), 8u + 2 * sizeof(void*));
    EXPECT_EQ(offsetof(PROPVARIANT, blob), 8u);
}

} // namespace
