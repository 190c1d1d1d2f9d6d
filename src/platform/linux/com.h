#pragma once
// The component model as the tool uses it. Interfaces have Windows' slot order and, like
// Windows', no virtual destructor: objects go away through Release only.
#include "platform/linux/types.h"

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// Marshaling is never performed by this layer; the interface exists so that an object can
// answer for it exactly as on Windows.
struct IMarshal : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* object, DWORD context,
                                                        void* reserved, DWORD flags,
                                                        CLSID* classId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* object, DWORD context,
                                                        void* reserved, DWORD flags,
                                                        DWORD* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE MarshalInterface(IUnknown* stream, REFIID riid, void* object,
                                                       DWORD context, void* reserved,
                                                       DWORD flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnmarshalInterface(IUnknown* stream, REFIID riid,
                                                         void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IUnknown* stream) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD reserved) = 0;

protected:
    ~IMarshal() = default;
};

extern const IID IID_IUnknown;
extern const IID IID_IMarshal;
extern const IID IID_IAgileObject;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// The calling thread enters (S_OK, or S_FALSE when it already was in) and leaves the
// multithreaded apartment; a thread that asks for the other kind gets RPC_E_CHANGED_MODE.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

// An inner object aggregated under outer: its own IUnknown, given back through marshaler,
// answers IID_IMarshal with an interface whose IUnknown methods are outer's.
HRESULT CoCreateFreeThreadedMarshaler(LPUNKNOWN outer, LPUNKNOWN* marshaler);

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_BLOB = 65;

struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        BLOB blob;
        ULONGLONG uhVal;
    };
};
