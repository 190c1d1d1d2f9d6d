/*
 * Checks the version rules the PipeWire layer chooses between, from a table of cases per rule.
 * Version text is parsed into three numbers, and each behaviour query takes such a triple and
 * answers for it. The waiting-thread rule alone takes two versions, library and daemon, and
 * answers true only when both sides qualify. Stream-target values are read by key into a kind plus
 * a number or a name. Each parameterised row has a PrintTo, so a failing row shows up by its text
 * or versions and not as raw bytes.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/linux/pipewire/version_differences.h"

namespace sonwick::platform::pipewire {
namespace {

// One row: the text, and what parsing should give; nullopt means the text must be refused as a
// whole.
struct VersionCase {
    const char* text;
    std::optional<PipeWireVersion> parsed;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class VersionText : public ::testing::TestWithParam<VersionCase> {};

// Comparing optionals lets one check cover both an accepted triple and a refusal.
TEST_P(VersionText, IsReadAsThreeNumbers) { EXPECT_EQ(parsePipeWireVersion(GetParam().text), GetParam().parsed); }

// Anything after the third number (here a packaging suffix) is ignored. Two numbers, an empty
// field, a leading letter or a part too long to hold are each refused.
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
    // Each behaviour is pinned by the last version before its change and the first after it:
    // client-rt.conf up to 1.3.80, client.conf from 1.3.81.
    EXPECT_STREQ(realTimeClientConfig({0, 3, 65}), "client-rt.conf");
    EXPECT_STREQ(realTimeClientConfig({1, 2, 7}), "client-rt.conf");
    EXPECT_STREQ(realTimeClientConfig({1, 3, 80}), "client-rt.conf");
    EXPECT_STREQ(realTimeClientConfig({1, 3, 81}), "client.conf");
    EXPECT_STREQ(realTimeClientConfig({1, 4, 2}), "client.conf");

    // The downmix changes between 0.3.65 and 0.3.66.
    EXPECT_EQ(monoDownmixOf({0, 3, 65}), MonoDownmix::sumAtMinus3dB);
    EXPECT_EQ(monoDownmixOf({0, 3, 66}), MonoDownmix::average);
    EXPECT_EQ(monoDownmixOf({1, 4, 2}), MonoDownmix::average);

    // The lock is taken through 1.5.80 and no longer from 1.5.81.
    EXPECT_TRUE(takesThreadLoopLockToEnter({0, 3, 65}));
    EXPECT_TRUE(takesThreadLoopLockToEnter({1, 4, 2}));
    EXPECT_TRUE(takesThreadLoopLockToEnter({1, 5, 80}));
    EXPECT_FALSE(takesThreadLoopLockToEnter({1, 5, 81}));
    EXPECT_FALSE(takesThreadLoopLockToEnter({1, 6, 9}));

    // Links are kept through 0.3.85 and not from 1.0.0; no version between them is pinned.
    EXPECT_TRUE(keepsLinksOnPortsAMoveReplaces({0, 3, 65}));
    EXPECT_TRUE(keepsLinksOnPortsAMoveReplaces({0, 3, 85}));
    EXPECT_FALSE(keepsLinksOnPortsAMoveReplaces({1, 0, 0}));
    EXPECT_FALSE(keepsLinksOnPortsAMoveReplaces({1, 4, 2}));
    EXPECT_FALSE(keepsLinksOnPortsAMoveReplaces({1, 6, 9}));
}

struct WaitingThreadCase {
    PipeWireVersion library;
    PipeWireVersion daemon;
    bool capturesOnWaitingThread;
};

void PrintTo(const WaitingThreadCase& c, std::ostream* out)
{
    *out << "library " << c.library.major << '.' << c.library.minor << '.' << c.library.micro << ", daemon "
         << c.daemon.major << '.' << c.daemon.minor << '.' << c.daemon.micro;
}

class CaptureNode : public ::testing::TestWithParam<WaitingThreadCase> {};

// Both sides must know asynchronous nodes: a library that makes one for a daemon that waits for
// it would stall the daemon's graph whenever our thread is late.
TEST_P(CaptureNode, RunsOnTheWaitingThreadWhereLibraryAndDaemonBothCan)
{
    EXPECT_EQ(capturesOnWaitingThread(GetParam().library, GetParam().daemon), GetParam().capturesOnWaitingThread);
}

// The rows put the line at 1.1.81 for each side: a 1.1.80 library fails even with a 1.4.2 daemon,
// and a 0.3.65 daemon or library fails even when the other side is new.
INSTANTIATE_TEST_SUITE_P(Table, CaptureNode,
                         ::testing::Values(WaitingThreadCase{{0, 3, 65}, {0, 3, 65}, false},
                                           WaitingThreadCase{{1, 0, 5}, {1, 0, 5}, false},
                                           WaitingThreadCase{{1, 1, 80}, {1, 4, 2}, false},
                                           WaitingThreadCase{{1, 1, 81}, {1, 1, 81}, true},
                                           WaitingThreadCase{{1, 4, 2}, {1, 4, 2}, true},
                                           WaitingThreadCase{{1, 6, 9}, {1, 6, 9}, true},
                                           WaitingThreadCase{{1, 4, 2}, {0, 3, 65}, false},
                                           WaitingThreadCase{{0, 3, 65}, {1, 6, 9}, false}));

// name labels the row and becomes its test name; value nullopt stands for a removed property;
// kind, number and target are what the reading should give.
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
// A number under target.node is a node id and under target.object a serial. Text, or digits
// followed by text, is a name with number 0. "-1" follows the default on either key; a removed or
// empty value leaves the target unset. The last argument names each test by its row, so names must
// stay unique and usable as test names.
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
