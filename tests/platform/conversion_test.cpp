// The pid and window-handle conversions. The same table runs against our own conversions on
// Linux and against the runtime library itself in the Windows build, so that the two are
// known to agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/crt.h"

namespace {

// One row: the text, the value the runtime library gives for it in base 10, and how far it read.
struct Conversion {
    const char* text;
    std::uint64_t value;
    std::size_t consumed; // characters before the end pointer
};

void PrintTo(const Conversion& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ThirtyTwoBitConversion : public ::testing::TestWithParam<Conversion> {};
class SixtyFourBitConversion : public ::testing::TestWithParam<Conversion> {};

// Each text is converted twice: once with an end pointer to check how far it read, and once
// without one, which must give the same value.
TEST_P(ThirtyTwoBitConversion, GivesTheRuntimeLibrarysValue)
{
    const Conversion& c = GetParam();
    char* end = nullptr;
    const ULONG value = crtStrtoul(c.text, &end, 10);
    EXPECT_EQ(static_cast<std::uint64_t>(value), c.value);
    EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed);
    EXPECT_EQ(crtStrtoul(c.text, nullptr, 10), value) << "without an end pointer";
}

TEST_P(SixtyFourBitConversion, GivesTheRuntimeLibrarysValue)
{
    const Conversion& c = GetParam();
    char* end = nullptr;
    const UINT64 value = crtStrtoui64(c.text, &end, 10);
    EXPECT_EQ(static_cast<std::uint64_t>(value), c.value);
    EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed);
    EXPECT_EQ(crtStrtoui64(c.text, nullptr, 10), value) << "without an end pointer";
}

// The pid table's clamps at 4294967295 hold only because ULONG is four bytes.
TEST(ConversionWidth, UnsignedLongIsThirtyTwoBits) { EXPECT_EQ(sizeof(ULONG), 4u); }

// Overflow clamps to the maximum yet still consumes every digit. A minus sign negates in unsigned
// arithmetic, so "-1" gives the maximum and "-4294967295" gives 1, and a negative past the range
// also gives 1. Leading whitespace and a sign count as read only when digits follow; otherwise
// consumed is 0, as for "-" and "  +". In base 10, "0x1F0" stops after its "0".
INSTANTIATE_TEST_SUITE_P(
    Pids, ThirtyTwoBitConversion,
    ::testing::Values(Conversion{"0", 0, 1}, Conversion{"1234", 1234, 4},
                      Conversion{"4294967295", 4294967295u, 10},
                      Conversion{"4294967296", 4294967295u, 10},
                      Conversion{"99999999999999999999999", 4294967295u, 23},
                      Conversion{"-1", 4294967295u, 2}, Conversion{"-4294967295", 1, 11},
                      Conversion{"-4294967296", 1, 11},
                      Conversion{"-99999999999999999999999", 1, 24},
                      Conversion{"-0", 0, 2}, Conversion{"+7", 7, 2},
                      Conversion{" \t\n\v\f\r42", 42, 8}, Conversion{"12ab", 12, 2},
                      Conversion{"0x1F0", 0, 1}, Conversion{"007", 7, 3},
                      Conversion{"abc", 0, 0}, Conversion{"", 0, 0}, Conversion{"-", 0, 0},
                      Conversion{"  +", 0, 0}, Conversion{"- 1", 0, 0}, Conversion{"+-1", 0, 0},
                      Conversion{"1 2", 1, 1}, Conversion{"\xef\xbc\x91", 0, 0}));

// The same rules at the 64-bit maximum; "4294967296", which the 32-bit conversion clamps, passes
// through whole here.
INSTANTIATE_TEST_SUITE_P(
    WindowHandles, SixtyFourBitConversion,
    ::testing::Values(Conversion{"0", 0, 1}, Conversion{"123456789012", 123456789012u, 12},
                      Conversion{"18446744073709551615", UINT64_MAX, 20},
                      Conversion{"18446744073709551616", UINT64_MAX, 20},
                      Conversion{"-1", UINT64_MAX, 2},
                      Conversion{"-18446744073709551615", 1, 21},
                      Conversion{"-18446744073709551616", 1, 21},
                      Conversion{"4294967296", 4294967296u, 10},
                      Conversion{" +496", 496, 5}, Conversion{"0x1F0", 0, 1},
                      Conversion{"abc", 0, 0}, Conversion{"", 0, 0}));

} // namespace
