// The component-model calls the capture set-up relies on: the multithreaded apartment, and a
// free-threaded marshaler aggregated under an outer object so that the object can answer
// IMarshal through it, as the activation handler does.
#include <gtest/gtest.h>

#include "platform/com.h"

namespace {

// The handler's own copies of these identifiers: the Windows SDK has them only in a library.
constexpr IID kIID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kIID_IMarshal = {0x00000003, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// An outer object in the handler's manner, but counting the references it is asked for so
// that the test can see which object a call reached.
class Outer final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (IsEqualGUID(riid, kIID_IUnknown)) {
            *object = static_cast<IUnknown*>(this);
            ++references;
            return S_OK;
        }
        if (IsEqualGUID(riid, kIID_IMarshal) && marshaler != nullptr)
            return marshaler->QueryInterface(riid, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }

    ULONG references = 1;
    IUnknown* marshaler = nullptr;
};

TEST(Apartment, IsEnteredOnceAndCountedAfterwards)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    // Left for good: the thread may now choose the other kind.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
}

class FreeThreadedMarshaler : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(FreeThreadedMarshaler, AnswersIMarshalForItsOuterObject)
{
    Outer outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(CoCreateFreeThreadedMarshaler(&outer, &inner), S_OK);
    ASSERT_NE(inner, nullptr);
    outer.marshaler = inner;

    void* marshal = nullptr;
    ASSERT_EQ(outer.QueryInterface(kIID_IMarshal, &marshal), S_OK);
    ASSERT_NE(marshal, nullptr);
    EXPECT_NE(marshal, static_cast<void*>(&outer));

    // Aggregated: the IMarshal face counts its references on the outer object and answers
    // QueryInterface as the outer object does.
    const ULONG before = outer.references;
    auto* face = static_cast<IUnknown*>(marshal);
    face->AddRef();
    EXPECT_EQ(outer.references, before + 1);
    void* identity = nullptr;
    ASSERT_EQ(face->QueryInterface(kIID_IUnknown, &identity), S_OK);
    EXPECT_EQ(identity, static_cast<void*>(&outer));
    outer.Release();
    face->Release();
    face->Release();
    EXPECT_EQ(outer.references, before - 1);

    inner->Release();
}

} // namespace
