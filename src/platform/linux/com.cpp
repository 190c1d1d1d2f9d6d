/*
 * Keeps per-thread apartment bookkeeping for CoInitializeEx and CoUninitialize, and builds a
 * free-threaded marshaler for aggregation. The marshaler is one allocation with two faces.
 * FreeThreadedMarshaler is the non-delegating IUnknown with its own count; its MarshalFace member
 * sends IUnknown calls to the outer object. Every IMarshal method fails with E_NOTIMPL.
 */
#include "platform/linux/com.h"

#include <atomic>
#include <new>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IMarshal = {0x00000003, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IAgileObject = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

namespace {

enum class Apartment { none, multithreaded, singleThreaded };

struct ApartmentMembership {
    Apartment kind = Apartment::none;
    unsigned entries = 0;
};

// Each thread keeps its own nesting count; kind means something only while entries is above zero.
thread_local ApartmentMembership t_apartment;

// The IMarshal face of the marshaler. Being aggregated, it answers QueryInterface, AddRef and
// Release as its outer object does; there is nothing to marshal between apartments here.
class MarshalFace final : public IMarshal {
public:
    explicit MarshalFace(IUnknown* outer) : outer_(outer) {}

    // Asking the face for IUnknown therefore yields the outer object's identity, not the
    // marshaler's.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        return outer_->QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }

    HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE MarshalInterface(IUnknown*, REFIID, void*, DWORD, void*, DWORD) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnmarshalInterface(IUnknown*, REFIID, void**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD) override { return E_NOTIMPL; }

private:
    IUnknown* const outer_;
};

// The marshaler's own, non-delegating IUnknown: the one its creator holds and asks for IMarshal.
class FreeThreadedMarshaler final : public IUnknown {
public:
    explicit FreeThreadedMarshaler(IUnknown* outer) : marshal_(outer) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown)) {
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (IsEqualGUID(riid, IID_IMarshal)) {
            *object = static_cast<IMarshal*>(&marshal_);
            // The count taken is the outer object's, not references_. A handed-out IMarshal keeps
            // the outer object alive, while the marshaler's own life rests only on its IUnknown
            // references.
            marshal_.AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The decremented value is kept in left because no member may be read after delete this.
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

private:
    ~FreeThreadedMarshaler() = default;

    MarshalFace marshal_;
    // Starts at one for the reference CoCreateFreeThreadedMarshaler hands back; it is atomic so
    // that Release may come from any thread.
    std::atomic<ULONG> references_{1};
};

} // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit)
{
    const Apartment wanted =
        (coInit & COINIT_APARTMENTTHREADED) != 0 ? Apartment::singleThreaded : Apartment::multithreaded;
    // The first entry takes entries from 0 to 1 and records the kind. A thread already
    // multithreaded that asks for apartment-threaded gets RPC_E_CHANGED_MODE with its count
    // unchanged, so that call needs no CoUninitialize. A matching call raises entries, say from 1
    // to 2, and gives S_FALSE.
    if (t_apartment.entries == 0) {
        t_apartment = {wanted, 1};
        return S_OK;
    }
    if (t_apartment.kind != wanted)
        return RPC_E_CHANGED_MODE;
    ++t_apartment.entries;
    return S_FALSE;
}

void CoUninitialize()
{
    // A call with no entry left does nothing. The last matching call returns the thread to none,
    // so it may then enter either kind.
    if (t_apartment.entries > 0 && --t_apartment.entries == 0)
        t_apartment.kind = Apartment::none;
}

HRESULT CoCreateFreeThreadedMarshaler(LPUNKNOWN outer, LPUNKNOWN* marshaler)
{
    if (marshaler == nullptr)
        return E_INVALIDARG;
    *marshaler = nullptr;
    if (outer == nullptr)
        return E_INVALIDARG;
    // A nothrow allocation turns exhaustion into E_OUTOFMEMORY instead of an exception.
    auto* created = new (std::nothrow) FreeThreadedMarshaler(outer);
    if (created == nullptr)
        return E_OUTOFMEMORY;
    *marshaler = created;
    return S_OK;
}
