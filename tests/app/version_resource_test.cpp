// The .exe's version resource, read back as Windows reads it (GetFileVersionInfoW), against the
// project version that the build was configured with: the same number the packages carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The version API; the lean windows.h of the Windows SDK leaves it out.
#include <winver.h>

namespace {

// Under Wine the build's paths are Unix paths; Wine's drive Z: is the Unix root.
std::wstring windowsPathOf(const std::string& path)
{
    std::wstring result = path.front() == '/' ? L"Z:" : L"";
    for (const char c : path)
        result.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return result;
}

std::vector<BYTE> versionInfoOf(const std::wstring& file)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    std::vector<BYTE> info(size);
    if (size == 0 || !GetFileVersionInfoW(file.c_str(), 0, size, info.data()))
        info.clear();
    return info;
}

const VS_FIXEDFILEINFO* fixedInfoOf(std::vector<BYTE>& info)
{
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return nullptr;
    return static_cast<const VS_FIXEDFILEINFO*>(value);
}

// A value of the U.S. English, Unicode string table, narrowed (the values are ASCII).
std::string stringOf(std::vector<BYTE>& info, const std::wstring& name)
{
    void* value = nullptr;
    UINT length = 0;
    const std::wstring path = L"\\StringFileInfo\\040904b0\\" + name;
    if (!VerQueryValueW(info.data(), path.c_str(), &value, &length))
        return "(missing)";
    const std::wstring wide(static_cast<const wchar_t*>(value));
    std::string narrow;
    std::transform(wide.begin(), wide.end(), std::back_inserter(narrow),
                   [](wchar_t c) { return static_cast<char>(c); });
    return narrow;
}

// "major.minor.patch.0", from the two 32-bit halves of a fixed version field.
std::string dottedVersion(DWORD high, DWORD low)
{
    char text[64];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(high)),
                  static_cast<unsigned long>(LOWORD(high)), static_cast<unsigned long>(HIWORD(low)),
                  static_cast<unsigned long>(LOWORD(low)));
    return text;
}

class VersionResource : public ::testing::Test {
protected:
    void SetUp() override
    {
        info_ = versionInfoOf(windowsPathOf(SONWICK_TOOL));
        ASSERT_FALSE(info_.empty()) << SONWICK_TOOL << " has no version resource";
    }
    std::vector<BYTE> info_;
};

TEST_F(VersionResource, FixedFileAndProductVersionsAreTheProjectVersion)
{
    const VS_FIXEDFILEINFO* fixed = fixedInfoOf(info_);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const std::string expected = std::string(SONWICK_VERSION) + ".0";
    EXPECT_EQ(dottedVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS), expected);
    EXPECT_EQ(dottedVersion(fixed->dwProductVersionMS, fixed->dwProductVersionLS), expected);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(VersionResource, StringsNameTheProductItsVersionAndWhatItDoes)
{
    EXPECT_EQ(stringOf(info_, L"FileVersion"), SONWICK_VERSION);
    EXPECT_EQ(stringOf(info_, L"ProductVersion"), SONWICK_VERSION);
    EXPECT_EQ(stringOf(info_, L"ProductName"), "brivane-sonwick");
    EXPECT_EQ(stringOf(info_, L"OriginalFilename"), "brivane-sonwick.exe");
    EXPECT_EQ(stringOf(info_, L"FileDescription"), SONWICK_DESCRIPTION);
}

} // namespace
