// The answer that the portable program's unwinder gets on a glibc older than 2.35, against the
// answer glibc's own _dl_find_object gives where it has one.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/linux/libraries/unwinder_objects.h"

namespace sonwick::test {
namespace {

using platform::libraries::findObjectFromProgramHeaders;

// A global of the test program itself, so one case asks about an address in the program's data
// rather than its code.
int aGlobal = 0;

void* address(const void* pointer) { return const_cast<void*>(pointer); }
// Turns a function pointer into a plain address; the CodeOfTheProgram case passes
// codeInALoadedLibrary, a function of this test program, not of libm.
template <class Function>
void* codeOf(Function* function)
{
    return reinterpret_cast<void*>(function);
}

struct AddressCase {
    const char* name;
    void* (*where)();
};

// A library loaded as a plugin is, after the program and what it was linked with.
void* codeInALoadedLibrary()
{
    // Opened once per process and kept open, so the address of cos stays mapped for each run of
    // the case; if loading fails, both lookups are compared on a null address.
    static void* const library = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    return library != nullptr ? ::dlsym(library, "cos") : nullptr;
}

std::uintptr_t numberOf(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

class UnwinderObjects : public ::testing::TestWithParam<AddressCase> {};

TEST_P(UnwinderObjects, AreThoseThatGlibcFinds)
{
    void* const where = GetParam().where();
    dl_find_object glibc{};
    dl_find_object ours{};
    // Both lookups must return the same status, and the fields are compared only when glibc found
    // an object (0).
    const int glibcFound = ::_dl_find_object(where, &glibc);
    ASSERT_EQ(findObjectFromProgramHeaders(where, &ours), glibcFound);
    if (glibcFound != 0)
        return;
    EXPECT_EQ(ours.dlfo_eh_frame, glibc.dlfo_eh_frame);
    EXPECT_NE(ours.dlfo_eh_frame, nullptr);
    EXPECT_EQ(ours.dlfo_link_map, glibc.dlfo_link_map);
    // glibc rounds the span out to whole pages.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Our span must hold the address and sit inside glibc's page-rounded span by less than a page
    // at each end; with 4096-byte pages, our start 0x1234 against glibc's 0x1000 differs by 0x234.
    EXPECT_LE(numberOf(ours.dlfo_map_start), numberOf(where));
    EXPECT_GT(numberOf(ours.dlfo_map_end), numberOf(where));
    EXPECT_LT(numberOf(ours.dlfo_map_start) - numberOf(glibc.dlfo_map_start), page);
    EXPECT_LT(numberOf(glibc.dlfo_map_end) - numberOf(ours.dlfo_map_end), page);
}

// The last lambda names each instance after its case, as in
// Table/UnwinderObjects.AreThoseThatGlibcFinds/Null.
INSTANTIATE_TEST_SUITE_P(
    Table, UnwinderObjects,
    ::testing::Values(AddressCase{"CodeOfTheProgram", [] { return codeOf(&codeInALoadedLibrary); }},
                      AddressCase{"DataOfTheProgram", [] { return address(&aGlobal); }},
                      AddressCase{"CodeOfTheCLibrary", [] { return codeOf(&::getpid); }},
                      AddressCase{"CodeOfTheCxxRuntime", [] { return codeOf(&std::terminate); }},
                      AddressCase{"CodeOfALoadedLibrary", &codeInALoadedLibrary},
                      AddressCase{"AnonymousMapping", [] {
                                      // Mapped once and kept, so its address lies in memory that
                                      // no loaded object covers.
                                      static void* const mapping = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                                      return mapping;
                                  }},
                      AddressCase{"Null", []() -> void* { return nullptr; }}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace sonwick::test
