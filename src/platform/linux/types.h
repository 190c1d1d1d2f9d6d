/*
 * Gives the Windows types, status codes and error numbers the tool uses fixed widths and values on
 * Linux, so that code written against them builds and compares results unchanged. HRESULTs are
 * signed 32-bit numbers whose top bit marks failure, and Win32 error codes fold into them through
 * HRESULT_FROM_WIN32.
 */
#pragma once
// The Windows names that the tool is written against, with Windows' widths: DWORD, LONG and
// ULONG are 32 bits here as there, whatever `long` is on this host.
#include <cstddef>
#include <cstdint>
#include <cstring>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using BOOL = int;
using HRESULT = std::int32_t;
using SIZE_T = std::size_t;
using UINT_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using WCHAR = wchar_t;
using LPCWSTR = const wchar_t*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using HANDLE = void*;
using REFERENCE_TIME = std::int64_t;
using VARTYPE = unsigned short;

#define TRUE 1
#define FALSE 0
#define WINAPI
#define STDMETHODCALLTYPE

// The four fields are 4, 2, 2 and 8 bytes with no padding between them, so a GUID is exactly 16
// bytes and the memcmp in IsEqualGUID compares only its data.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCGUID = const GUID*;

// Identifiers are equal only when all 16 bytes are.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Any non-negative value succeeds, so S_FALSE (1) counts as success just as S_OK does.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// Lets failure codes be written as their unsigned hex form: a value with the top bit set becomes a
// negative HRESULT, which FAILED then reports.
constexpr HRESULT hresultFromBits(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hresultFromBits(0x80004001u);
constexpr HRESULT E_NOINTERFACE = hresultFromBits(0x80004002u);
constexpr HRESULT E_POINTER = hresultFromBits(0x80004003u);
constexpr HRESULT E_ABORT = hresultFromBits(0x80004004u);
constexpr HRESULT E_FAIL = hresultFromBits(0x80004005u);
constexpr HRESULT E_UNEXPECTED = hresultFromBits(0x8000ffffu);
constexpr HRESULT E_HANDLE = hresultFromBits(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = hresultFromBits(0x8007000eu);
constexpr HRESULT E_INVALIDARG = hresultFromBits(0x80070057u);
constexpr HRESULT RPC_E_CHANGED_MODE = hresultFromBits(0x80010106u);
constexpr HRESULT CO_E_NOTINITIALIZED = hresultFromBits(0x800401f0u);

// Win32 error codes as GetLastError reports them.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;

constexpr HRESULT HRESULT_FROM_WIN32(DWORD error)
{
    // Keeps only the low 16 bits under the Win32 facility: ERROR_ACCESS_DENIED (5) gives
    // 0x80070005. Zero maps to S_OK rather than 0x80070000, so success stays success.
    return error == 0 ? S_OK : hresultFromBits((error & 0x0000ffffu) | 0x80070000u);
}
