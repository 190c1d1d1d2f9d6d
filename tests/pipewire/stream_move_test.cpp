#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/pipewire/stream_move.h"

namespace sonwick::platform::pipewire {
namespace {

const DeviceIdentity kSpeakers{41, 2301, "alsa_output.pci-0000_00_1f.3.analog-stereo", "alsa:pcm:0:front:0:playback"};
const DeviceIdentity kHeadset{57, 2480, "bluez_output.00_1B_66.1", ""};
const std::string kDefault = kSpeakers.name;

struct MoveCase {
    const char* name;
    const char* key;
    std::optional<std::string_view> value;
    std::vector<DeviceIdentity> playsOn;
    std::string defaultDevice;
    bool moves;
};

void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }

class TargetSet : public ::testing::TestWithParam<MoveCase> {};

TEST_P(TargetSet, MovesTheStreamOnlyAwayFromWhereItPlays)
{
    const MoveCase& c = GetParam();
    EXPECT_EQ(movesStream(streamTargetOf(c.key, c.value), c.playsOn, c.defaultDevice), c.moves);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TargetSet,
    ::testing::Values(
        // A stream that named the default device itself, marked to follow the default.
        MoveCase{"FollowDefaultOnTheDefault", "target.node", "-1", {kSpeakers}, kDefault, false},
        MoveCase{"FollowDefaultObjectOnTheDefault", "target.object", "-1", {kSpeakers}, kDefault, false},
        // Moved back to the default device from another one.
        MoveCase{"FollowDefaultElsewhere", "target.node", "-1", {kHeadset}, kDefault, true},
        MoveCase{"FollowDefaultWithNoDefaultKnown", "target.node", "-1", {kSpeakers}, "", true},
        MoveCase{"NodeIdWhereItPlays", "target.node", "41", {kSpeakers}, kDefault, false},
        MoveCase{"NodeIdElsewhere", "target.node", "57", {kSpeakers}, kDefault, true},
        MoveCase{"SerialWhereItPlays", "target.object", "2480", {kHeadset}, kDefault, false},
        MoveCase{"SerialElsewhere", "target.object", "2301", {kHeadset}, kDefault, true},
        // An id is no serial: a serial that is another node's id names that other node.
        MoveCase{"SerialThatIsTheDevicesId", "target.object", "57", {kHeadset}, kDefault, true},
        MoveCase{"NameWhereItPlays", "target.object", "bluez_output.00_1B_66.1", {kHeadset}, kDefault, false},
        MoveCase{"PathWhereItPlays", "target.object", "alsa:pcm:0:front:0:playback", {kSpeakers}, kDefault, false},
        MoveCase{"NameElsewhere", "target.object", "bluez_output.00_1B_66.1", {kSpeakers}, kDefault, true},
        MoveCase{"OneOfTwoDevices", "target.node", "57", {kSpeakers, kHeadset}, kDefault, false},
        MoveCase{"PlaysNowhereYet", "target.node", "-1", {}, kDefault, true},
        MoveCase{"TargetTakenAway", "target.node", std::nullopt, {kSpeakers}, kDefault, true}),
    [](const auto& param) { return std::string(param.param.name); });

struct DefaultCase {
    const char* name;
    const char* json;
    const char* device;
};

void PrintTo(const DefaultCase& c, std::ostream* out) { *out << c.name; }

class DefaultSinkValue : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultSinkValue, NamesTheDevice) { EXPECT_EQ(defaultDeviceName(GetParam().json), GetParam().device); }

INSTANTIATE_TEST_SUITE_P(
    Table, DefaultSinkValue,
    ::testing::Values(DefaultCase{"AsWritten", R"({ "name": "test-sink" })", "test-sink"},
                      DefaultCase{"Compact", R"({"name":"alsa_output.pci"})", "alsa_output.pci"},
                      DefaultCase{"AfterAnotherMember", R"({ "media": "x", "name": "b" })", "b"},
                      DefaultCase{"Escapes", R"({ "name": "a\"b\\c" })", "a\"b\\c"},
                      DefaultCase{"NoName", R"({ "media": "x" })", ""},
                      DefaultCase{"NotAnObject", R"("test-sink")", ""}, DefaultCase{"Empty", "", ""},
                      DefaultCase{"Unterminated", R"({ "name": "test-)", ""},
                      DefaultCase{"UnknownEscape", R"({ "name": "a\u0041" })", ""}),
    [](const auto& param) { return std::string(param.param.name); });

using SetUpClock = StreamSetUp::Clock;
const SetUpClock::time_point kNow = SetUpClock::time_point() + std::chrono::hours(1);

struct SetUpCase {
    const char* name;
    StreamSetUp stream;
    bool mayLink;
};

void PrintTo(const SetUpCase& c, std::ostream* out) { *out << c.name; }

class StreamBeingSetUp : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(StreamBeingSetUp, IsLinkedOnceItRunsAndIsLeftAlone)
{
    EXPECT_EQ(mayLinkNow(GetParam().stream, kNow), GetParam().mayLink);
}

StreamSetUp running(std::optional<std::chrono::milliseconds> changedAgo,
                    std::optional<std::chrono::milliseconds> movingFor = std::nullopt)
{
    StreamSetUp stream{true, true, std::nullopt, std::nullopt};
    if (changedAgo)
        stream.changedAt = kNow - *changedAgo;
    if (movingFor)
        stream.movingUntil = kNow + *movingFor;
    return stream;
}

using std::chrono::milliseconds;

INSTANTIATE_TEST_SUITE_P(
    Table, StreamBeingSetUp,
    ::testing::Values(
        // Running when the graph was first listed: the session manager had set it up.
        SetUpCase{"RunningSinceWeCame", running(std::nullopt), true},
        SetUpCase{"NotDescribedYet", StreamSetUp{false, true, std::nullopt, std::nullopt}, false},
        SetUpCase{"NotRunning", StreamSetUp{true, false, std::nullopt, std::nullopt}, false},
        SetUpCase{"NotRunningLongSinceItChanged", StreamSetUp{true, false, kNow - milliseconds(5000), std::nullopt},
                  false},
        // Started, or given new ports or links, since we came: the session manager may not be done.
        SetUpCase{"ChangedJustNow", running(milliseconds(0)), false},
        SetUpCase{"ChangedWithinTheQuietTime", running(kQuietTime - milliseconds(1)), false},
        SetUpCase{"LeftAloneForTheQuietTime", running(kQuietTime), true},
        SetUpCase{"MoveAnnounced", running(std::nullopt, milliseconds(400)), false},
        SetUpCase{"MoveAnnouncedLongAgo", running(std::nullopt, milliseconds(-1)), true},
        SetUpCase{"MovedAndChangedJustNow", running(milliseconds(0), milliseconds(-1)), false}));

TEST(StreamBeingSetUp, MayBeLinkedWhenItsQuietTimeAndMoveHaveBothPassed)
{
    EXPECT_EQ(mayLinkAt(running(std::nullopt)), std::nullopt);
    EXPECT_EQ(mayLinkAt(running(milliseconds(10))), kNow - milliseconds(10) + kQuietTime);
    EXPECT_EQ(mayLinkAt(running(milliseconds(10), milliseconds(300))), kNow + milliseconds(300));
    EXPECT_EQ(mayLinkAt(running(milliseconds(0), milliseconds(5))), kNow + kQuietTime);
}

} // namespace
} // namespace sonwick::platform::pipewire
