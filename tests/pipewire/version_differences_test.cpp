#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/linux/pipewire/version_differences.h"

namespace sonwick::platform::pipewire {
namespace {

struct VersionCase {
    const char* text;
    std::optional<PipeWireVersion> parsed;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class VersionText : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionText, IsReadAsThreeNumbers) { EXPECT_EQ(parsePipeWireVersion(GetParam().text), GetParam().parsed); }

INSTANTIATE_TEST_SUITE_P(
    Table, VersionText,
    ::testing::Values(VersionCase{"0.3.65", PipeWireVersion{0, 3, 65}}, VersionCase{"1.4.2", PipeWireVersion{1, 4, 2}},
                      VersionCase{"1.4.2-1~bpo12+1", PipeWireVersion{1, 4, 2}},
                      VersionCase{"1.3.81", PipeWireVersion{1, 3, 81}}, VersionCase{"", std::nullopt},
                      VersionCase{"1.4", std::nullopt}, VersionCase{"1..2", std::nullopt},
                      VersionCase{"v1.4.2", std::nullopt}, VersionCase{"1.4.99999999999", std::nullopt}));

// What the library or converter of each version does, by the versions on either side of where
// it changed.
TEST(VersionDifferences, EachBehaviourChangesWhereTheLibraryChangedIt)
{
    EXPECT_STREQ(realTimeClientConfig({0, 3, 65}), "client-rt.conf");
    EXPECT_STREQ(realTimeClientConfig({1, 2, 7}), "client-rt.conf");
    EXPECT_STREQ(realTimeClientConfig({1, 3, 80}), "client-rt.conf");
    EXPECT_STREQ(realTimeClientConfig({1, 3, 81}), "client.conf");
    EXPECT_STREQ(realTimeClientConfig({1, 4, 2}), "client.conf");

    EXPECT_EQ(monoDownmixOf({0, 3, 65}), MonoDownmix::sumAtMinus3dB);
    EXPECT_EQ(monoDownmixOf({0, 3, 66}), MonoDownmix::average);
    EXPECT_EQ(monoDownmixOf({1, 4, 2}), MonoDownmix::average);
}

struct TargetCase {
    const char* name;
    const char* key;
    std::optional<std::string_view> value;
    StreamTarget::Kind kind;
    std::uint64_t number;
    const char* target;
};

void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.name; }

class TargetValue : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetValue, SaysWhereTheStreamIsToPlay)
{
    const StreamTarget target = streamTargetOf(GetParam().key, GetParam().value);
    EXPECT_EQ(target.kind, GetParam().kind);
    EXPECT_EQ(target.number, GetParam().number);
    EXPECT_EQ(target.name, GetParam().target);
}

using Kind = StreamTarget::Kind;
INSTANTIATE_TEST_SUITE_P(
    Table, TargetValue,
    ::testing::Values(TargetCase{"NodeId", "target.node", "57", Kind::nodeId, 57, ""},
                      TargetCase{"Serial", "target.object", "2301", Kind::serial, 2301, ""},
                      TargetCase{"Name", "target.object", "alsa_output.usb", Kind::name, 0, "alsa_output.usb"},
                      TargetCase{"NumberThenText", "target.object", "12ab", Kind::name, 0, "12ab"},
                      TargetCase{"NodeFollowsDefault", "target.node", "-1", Kind::followDefault, 0, ""},
                      TargetCase{"ObjectFollowsDefault", "target.object", "-1", Kind::followDefault, 0, ""},
                      TargetCase{"Removed", "target.node", std::nullopt, Kind::unset, 0, ""},
                      TargetCase{"Empty", "target.object", "", Kind::unset, 0, ""}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace sonwick::platform::pipewire
