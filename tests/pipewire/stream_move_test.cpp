/*
 * Checks the decisions behind moving a playing stream between output devices. The suites cover
 * several questions. Does a target written to metadata move the stream away from where it plays?
 * Which device does a target name? What name does a default-sink JSON value hold? When may a
 * stream that is being set up be linked? Does a move keep or replace its ports? Does the stream
 * follow the default device? Each table pairs a case struct with a PrintTo overload and a name
 * generator, so that gtest reports every case by its name. The last tests drive one StreamSetUp
 * through noteMoveAnnounced, noteRunning and changedAt, so their steps only hold in the order
 * written.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/pipewire/stream_move.h"

namespace sonwick::platform::pipewire {
namespace {

// The two devices differ in both id (41 and 57) and serial (2301 and 2480), so a number can only
// match one of them through the field it is read as.
const DeviceIdentity kSpeakers{41, 2301, "alsa_output.pci-0000_00_1f.3.analog-stereo", "alsa:pcm:0:front:0:playback"};
// The headset has an empty path, so only its name, id or serial can name it.
// SerialThatIsTheDevicesId relies on its id 57 not being any device's serial.
const DeviceIdentity kHeadset{57, 2480, "bluez_output.00_1B_66.1", ""};
// The default device is given by name, so a "-1" target resolves through this string. Cases that
// pass "" have no default to fall back on.
const std::string kDefault = kSpeakers.name;

// One row holds the metadata key and value, with nullopt for a target that was removed. It also
// holds the devices the stream plays on now, the default device's name ("" when none is known),
// and whether the stream must be moved.
struct MoveCase {
    const char* name;
    const char* key;
    std::optional<std::string_view> value;
    std::vector<DeviceIdentity> playsOn;
    std::string defaultDevice;
    bool moves;
};

// gtest prints a failing parameter through this overload. Printing only the name keeps the device
// vectors out of the failure output.
void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }

class TargetSet : public ::testing::TestWithParam<MoveCase> {};

TEST_P(TargetSet, MovesTheStreamOnlyAwayFromWhereItPlays)
{
    const MoveCase& c = GetParam();
    // The expected results show that an empty playsOn, a removed target and a "-1" target with no
    // known default each count as a move. A target that matches any one of several devices the
    // stream plays on does not count as a move (see OneOfTwoDevices).
    EXPECT_EQ(movesStream(streamTargetOf(c.key, c.value), c.playsOn, c.defaultDevice), c.moves);
}

// The last argument turns each case's name into the test's suffix, so every name in a table must
// be unique and made only of letters, digits and underscores.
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

// Each row holds the raw metadata value and the device name expected from it. The name is "" for
// any text that does not parse as an object with a string "name" member.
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
// kNow lies an hour past the clock's epoch, so the cases can subtract up to 5000 ms from it and
// still get a valid, ordered time.
const SetUpClock::time_point kNow = SetUpClock::time_point() + std::chrono::hours(1);

// linkedToDevice says whether the stream already has a link to the device it moved to. It defaults
// to false, so most rows leave it out.
struct SetUpCase {
    const char* name;
    StreamSetUp stream;
    bool mayLink;
    bool linkedToDevice = false;
};

void PrintTo(const SetUpCase& c, std::ostream* out) { *out << c.name; }

class StreamBeingSetUp : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(StreamBeingSetUp, IsLinkedOnceItRunsAndIsLeftAlone)
{
    // mayLinkNow sees only the stream's state, the linked-to-device flag and the time. No graph is
    // involved, so each row is a pure input-and-output check.
    EXPECT_EQ(mayLinkNow(GetParam().stream, GetParam().linkedToDevice, kNow), GetParam().mayLink);
}

// Builds a StreamSetUp with only these three fields set. Every other field keeps the value that a
// default-constructed StreamSetUp gives it.
StreamSetUp stateOf(bool described, bool running, std::optional<SetUpClock::time_point> changedAt = std::nullopt)
{
    StreamSetUp stream;
    stream.described = described;
    stream.running = running;
    stream.changedAt = changedAt;
    return stream;
}

// The state after a move that took the stream's links away and then saw the stream stop.
// UnlinkedForMoveAndStopped expects no link, even when the stream is already linked to a device.
StreamSetUp stoppedInAMoveThatTookItsLinks()
{
    StreamSetUp stream = stateOf(true, false, kNow);
    stream.stoppedSinceMove = true;
    stream.unlinkedForMove = true;
    return stream;
}

// changedAgo puts changedAt that far before kNow. movingFor puts movingUntil that far after kNow,
// and a negative value means the move is already over. nullopt leaves either field unset. For
// example, running(10 ms, 300 ms) gives changedAt = kNow - 10 ms and movingUntil = kNow + 300 ms.
StreamSetUp running(std::optional<std::chrono::milliseconds> changedAgo,
                    std::optional<std::chrono::milliseconds> movingFor = std::nullopt, bool unlinkedForMove = false)
{
    StreamSetUp stream = stateOf(true, true);
    stream.unlinkedForMove = unlinkedForMove;
    if (changedAgo)
        stream.changedAt = kNow - *changedAgo;
    if (movingFor)
        stream.movingUntil = kNow + *movingFor;
    return stream;
}

using std::chrono::milliseconds;

// The quiet time is inclusive: a change kQuietTime - 1 ms ago still blocks, while exactly
// kQuietTime ago links. A movingUntil 400 ms ahead blocks, and one 1 ms past does not. An
// unlinked-for-move stream skips the quiet time only when it is linked to its device, not moving
// and running.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamBeingSetUp,
    ::testing::Values(
        // Running when the graph was first listed: the session manager had set it up.
        SetUpCase{"RunningSinceWeCame", running(std::nullopt), true},
        SetUpCase{"NotDescribedYet", stateOf(false, true), false},
        SetUpCase{"NotRunning", stateOf(true, false), false},
        SetUpCase{"NotRunningLongSinceItChanged", stateOf(true, false, kNow - milliseconds(5000)), false},
        // Started, or given new ports or links, since we came: the session manager may not be done.
        SetUpCase{"ChangedJustNow", running(milliseconds(0)), false},
        SetUpCase{"ChangedWithinTheQuietTime", running(kQuietTime - milliseconds(1)), false},
        SetUpCase{"LeftAloneForTheQuietTime", running(kQuietTime), true},
        SetUpCase{"MoveAnnounced", running(std::nullopt, milliseconds(400)), false},
        SetUpCase{"MoveAnnouncedLongAgo", running(std::nullopt, milliseconds(-1)), true},
        SetUpCase{"MovedAndChangedJustNow", running(milliseconds(0), milliseconds(-1)), false},
        SetUpCase{"MovedLinkedToItsDeviceAndChangedJustNow", running(milliseconds(0), milliseconds(-1)), false, true},
        // Its links went for its move: once moved and linked to its new device it waits for nothing.
        SetUpCase{"UnlinkedForMoveAndMovedToItsDevice", running(milliseconds(0), std::nullopt, true), true, true},
        SetUpCase{"UnlinkedForMoveNotYetLinkedToADevice", running(milliseconds(0), std::nullopt, true), false, false},
        SetUpCase{"UnlinkedForMoveStillMoving", running(milliseconds(0), milliseconds(400), true), false, true},
        SetUpCase{"UnlinkedForMoveAndStopped",
                  stoppedInAMoveThatTookItsLinks(), false, true}));

TEST(StreamBeingSetUp, MayBeLinkedWhenItsQuietTimeAndMoveHaveBothPassed)
{
    // With no changedAt and no movingUntil there is nothing to wait for, so no time is returned.
    EXPECT_EQ(mayLinkAt(running(std::nullopt)), std::nullopt);
    // Only a change is pending: the stream may link once the quiet time has passed since that
    // change.
    EXPECT_EQ(mayLinkAt(running(milliseconds(10))), kNow - milliseconds(10) + kQuietTime);
    // Both are pending, and the move ends at kNow + 300 ms. That is later than kNow - 10 ms +
    // kQuietTime in this case, so the later of the two times is expected.
    EXPECT_EQ(mayLinkAt(running(milliseconds(10), milliseconds(300))), kNow + milliseconds(300));
    // The move ends 5 ms from now, before the quiet time since a change at kNow ends, so the quiet
    // time sets the answer here.
    EXPECT_EQ(mayLinkAt(running(milliseconds(0), milliseconds(5))), kNow + kQuietTime);
}

// A layout is an ordered list of channel positions. kSurround shares its first two positions with
// kStereo but is longer.
const PortLayout kStereo{"FL", "FR"};
const PortLayout kMono{"MONO"};
const PortLayout kSurround{"FL", "FR", "FC", "LFE", "RL", "RR"};

// device is nullopt when the device's layout is unknown. keepsOwnLayout marks a stream that keeps
// its own layout whatever the device.
struct EffectCase {
    const char* name;
    PortLayout stream;
    std::optional<PortLayout> device;
    bool keepsOwnLayout;
    MoveEffect effect;
};

void PrintTo(const EffectCase& c, std::ostream* out) { *out << c.name; }

class MoveToADevice : public ::testing::TestWithParam<EffectCase> {};

TEST_P(MoveToADevice, KeepsThePortsOnlyOfItsOwnLayout)
{
    const EffectCase& c = GetParam();
    // The table expects keepsPorts only in two cases: when both layouts are equal and non-empty,
    // or when keepsOwnLayout is set, even for an unknown device. Any unknown or empty layout
    // otherwise means the ports are replaced.
    EXPECT_EQ(moveEffectOn(c.stream, c.device, c.keepsOwnLayout), c.effect);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MoveToADevice,
    ::testing::Values(EffectCase{"StereoToStereo", kStereo, kStereo, false, MoveEffect::keepsPorts},
                      EffectCase{"MonoToMono", kMono, kMono, false, MoveEffect::keepsPorts},
                      EffectCase{"StereoToMono", kStereo, kMono, false, MoveEffect::replacesPorts},
                      EffectCase{"MonoToStereo", kMono, kStereo, false, MoveEffect::replacesPorts},
                      EffectCase{"StereoToSurround", kStereo, kSurround, false, MoveEffect::replacesPorts},
                      // The formats compared hold the positions in order.
                      EffectCase{"SidesSwapped", kStereo, PortLayout{"FR", "FL"}, false, MoveEffect::replacesPorts},
                      EffectCase{"DeviceNotKnown", kStereo, std::nullopt, false, MoveEffect::replacesPorts},
                      EffectCase{"DeviceWithoutPortsYet", kStereo, PortLayout{}, false, MoveEffect::replacesPorts},
                      EffectCase{"StreamWithoutPortsYet", PortLayout{}, kStereo, false, MoveEffect::replacesPorts},
                      EffectCase{"OwnLayoutToMono", kStereo, kMono, true, MoveEffect::keepsPorts},
                      EffectCase{"OwnLayoutToAnUnknownDevice", kStereo, std::nullopt, true, MoveEffect::keepsPorts}),
    [](const auto& param) { return std::string(param.param.name); });

// device is the id the target should resolve to among the speakers and the headset, or nullopt
// when it names neither.
struct NamedCase {
    const char* name;
    const char* key;
    std::optional<std::string_view> value;
    std::string defaultDevice;
    std::optional<std::uint32_t> device;
};

void PrintTo(const NamedCase& c, std::ostream* out) { *out << c.name; }

class TargetOfAMove : public ::testing::TestWithParam<NamedCase> {};

TEST_P(TargetOfAMove, NamesTheDeviceItMovesTo)
{
    const NamedCase& c = GetParam();
    const std::vector<DeviceIdentity> devices{kSpeakers, kHeadset};
    // The same number resolves differently by key: under target.node "57" is the headset's id,
    // while under target.object "2301" is the speakers' serial. "-1" resolves through
    // defaultDevice, so the FollowDefault row uses the headset as default to show that the name is
    // really looked up.
    EXPECT_EQ(deviceNamedBy(streamTargetOf(c.key, c.value), devices, c.defaultDevice), c.device);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TargetOfAMove,
    ::testing::Values(NamedCase{"NodeId", "target.node", "57", kDefault, kHeadset.id},
                      NamedCase{"Serial", "target.object", "2301", kDefault, kSpeakers.id},
                      NamedCase{"Name", "target.object", "bluez_output.00_1B_66.1", kDefault, kHeadset.id},
                      NamedCase{"Path", "target.object", "alsa:pcm:0:front:0:playback", kDefault, kSpeakers.id},
                      NamedCase{"FollowDefault", "target.node", "-1", kHeadset.name, kHeadset.id},
                      NamedCase{"FollowDefaultWithNoDefaultKnown", "target.object", "-1", "", std::nullopt},
                      NamedCase{"UnknownNode", "target.node", "99", kDefault, std::nullopt},
                      NamedCase{"UnknownName", "target.object", "alsa_output.usb", kDefault, std::nullopt},
                      NamedCase{"TakenAway", "target.node", std::nullopt, kDefault, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

// metadataKey and metadataValue are the target written to metadata. ownTargetObject is the
// target.object the stream set on itself, with nullopt for none.
struct FollowCase {
    const char* name;
    const char* metadataKey;
    std::optional<std::string_view> metadataValue;
    std::optional<std::string_view> ownTargetObject;
    bool follows;
};

void PrintTo(const FollowCase& c, std::ostream* out) { *out << c.name; }

class DefaultDeviceChange : public ::testing::TestWithParam<FollowCase> {};

TEST_P(DefaultDeviceChange, MovesTheStreamsThatChoseNoDevice)
{
    const FollowCase& c = GetParam();
    // The rows expect a metadata value to decide on its own: "-1" follows, and any device does
    // not. The stream's own target.object counts only when metadata holds nothing.
    EXPECT_EQ(followsDefaultDevice(streamTargetOf(c.metadataKey, c.metadataValue),
                                   streamTargetOf("target.object", c.ownTargetObject)),
              c.follows);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DefaultDeviceChange,
    ::testing::Values(FollowCase{"NoTargetAnywhere", "target.node", std::nullopt, std::nullopt, true},
                      FollowCase{"MarkedToFollow", "target.node", "-1", std::nullopt, true},
                      FollowCase{"MovedToADevice", "target.object", "2480", std::nullopt, false},
                      FollowCase{"MovedToADeviceById", "target.node", "57", std::nullopt, false},
                      FollowCase{"ChoseADeviceItself", "target.node", std::nullopt, "bluez_output.00_1B_66.1", false},
                      // The session manager's mark overrides what the stream chose for itself.
                      FollowCase{"ChoseTheDefaultItselfAndMarkedToFollow", "target.node", "-1",
                                 "alsa_output.pci-0000_00_1f.3.analog-stereo", true},
                      FollowCase{"ChoseADeviceAndMovedBackToTheDefault", "target.object", "-1", "bluez_output.00_1B_66.1",
                                 true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(MoveHandling, TakesLinksAwayOnlyFromPortsThatADaemonWouldNegotiateUnderUs)
{
    // With the second argument true, the handling is keepLinksUntilMoved whatever the move does to
    // the ports.
    EXPECT_EQ(handlingOf(MoveEffect::keepsPorts, true), MoveHandling::keepLinksUntilMoved);
    EXPECT_EQ(handlingOf(MoveEffect::replacesPorts, true), MoveHandling::keepLinksUntilMoved);
    // With the second argument false, only a move that replaces ports takes the links away. A move
    // that keeps them leaves the links as they are.
    EXPECT_EQ(handlingOf(MoveEffect::keepsPorts, false), MoveHandling::keepLinks);
    EXPECT_EQ(handlingOf(MoveEffect::replacesPorts, false), MoveHandling::takeLinksAwayUntilMoved);
}


// A running stream, set up before we came, linked by us.
StreamSetUp linkedStream() { return stateOf(true, true); }

TEST(MoveOfAStream, ReplacingItsPortsTakesOurLinksAwayUntilItRunsOnItsNewDevice)
{
    StreamSetUp stream = linkedStream();
    // Right after the announcement the stream neither keeps its links nor may be linked, even when
    // it is linked to a device.
    noteMoveAnnounced(stream, MoveHandling::takeLinksAwayUntilMoved, kNow);
    EXPECT_FALSE(keepsLinks(stream, kNow));
    EXPECT_FALSE(mayLinkNow(stream, true, kNow));
    // The PulseAudio server's second write of the same move finds the ports replaced already.
    EXPECT_TRUE(noteRunning(stream, false));
    // A later announcement that would keep links does not bring them back while the earlier move
    // is still pending.
    noteMoveAnnounced(stream, MoveHandling::keepLinks, kNow);
    EXPECT_FALSE(keepsLinks(stream, kNow));
    // Setting changedAt to kNow shows that a finished move that took the links skips the quiet
    // time that a fresh change would impose.
    stream.changedAt = kNow;
    // noteRunning(true) returns true here and ends the move, as the isMoving check below confirms.
    EXPECT_TRUE(noteRunning(stream, true));
    EXPECT_FALSE(isMoving(stream, kNow));
    EXPECT_FALSE(mayLinkNow(stream, false, kNow)) << "not yet linked to its device";
    EXPECT_TRUE(mayLinkNow(stream, true, kNow)) << "moved: no quiet time to wait";
}

// A move that the session manager lets go unheeded: the stream never stops.
TEST(MoveOfAStream, WithoutAStopIsOverAfterItsGraceShorterWhereOurLinksWent)
{
    // With the links taken away, the move ends after kUnlinkedMoveGrace even though the stream
    // never stops. The end of the grace is inclusive, as the 1 ms-early check shows.
    StreamSetUp unlinked = linkedStream();
    noteMoveAnnounced(unlinked, MoveHandling::takeLinksAwayUntilMoved, kNow);
    EXPECT_FALSE(mayLinkNow(unlinked, true, kNow + kUnlinkedMoveGrace - std::chrono::milliseconds(1)));
    EXPECT_TRUE(mayLinkNow(unlinked, true, kNow + kUnlinkedMoveGrace));
    // Once that grace is over, the stream is treated as keeping its links again.
    EXPECT_TRUE(keepsLinks(unlinked, kNow + kUnlinkedMoveGrace));

    // With keepLinksUntilMoved, the wait is the longer kMoveGrace, with the same inclusive end.
    StreamSetUp kept = linkedStream();
    noteMoveAnnounced(kept, MoveHandling::keepLinksUntilMoved, kNow);
    EXPECT_FALSE(mayLinkNow(kept, true, kNow + kMoveGrace - std::chrono::milliseconds(1)));
    EXPECT_TRUE(mayLinkNow(kept, true, kNow + kMoveGrace));
    EXPECT_LT(kUnlinkedMoveGrace, kMoveGrace);
}

// The session manager, late under load, stops the stream after the grace of its links: it
// runs again on its new ports, which are linked at once.
TEST(MoveOfAStream, StoppedAfterTheGraceIsLinkedOnceItRunsAgain)
{
    StreamSetUp stream = linkedStream();
    noteMoveAnnounced(stream, MoveHandling::takeLinksAwayUntilMoved, kNow);
    // late is 100 ms past the shorter grace, so the stop arrives after that grace has already run
    // out.
    const SetUpClock::time_point late = kNow + kUnlinkedMoveGrace + std::chrono::milliseconds(100);
    noteRunning(stream, false);
    // Even past the grace, a stream that has stopped may not be linked until it runs again.
    EXPECT_FALSE(mayLinkNow(stream, true, late));
    noteRunning(stream, true);
    // changedAt = late would impose a quiet time on a stream that had not moved. Here the link is
    // allowed at once.
    stream.changedAt = late;
    EXPECT_TRUE(mayLinkNow(stream, true, late));
    // Because the stream stopped within the move, an error is still cleared after the grace.
    // Compare with the check at kNow + kMoveGrace below, where no stop was seen.
    EXPECT_TRUE(clearsErrorNow(stream, late)) << "an error in the late move is still cleared";
}

TEST(MoveOfAStream, KeepingItsPortsChangesNothing)
{
    StreamSetUp stream = linkedStream();
    // keepLinks starts no move at all, so the stream keeps its links and may be linked at once,
    // even when not yet linked to a device.
    noteMoveAnnounced(stream, MoveHandling::keepLinks, kNow);
    EXPECT_FALSE(isMoving(stream, kNow));
    EXPECT_TRUE(keepsLinks(stream, kNow));
    EXPECT_TRUE(mayLinkNow(stream, false, kNow));
}

TEST(MoveOfAStream, OnADaemonThatKeepsOurLinksTheyStayAndWaitForTheMoveToEnd)
{
    StreamSetUp stream = linkedStream();
    // The links stay, but no new link is made until the move ends.
    noteMoveAnnounced(stream, MoveHandling::keepLinksUntilMoved, kNow);
    EXPECT_TRUE(keepsLinks(stream, kNow));
    EXPECT_FALSE(mayLinkNow(stream, true, kNow));
    noteRunning(stream, false);
    // A second write of the move does not forget that the stream stopped.
    noteMoveAnnounced(stream, MoveHandling::keepLinksUntilMoved, kNow);
    // The stop was remembered across the second announcement, so running again ends the move.
    noteRunning(stream, true);
    EXPECT_FALSE(isMoving(stream, kNow));
    stream.changedAt = kNow;
    // This handling does not skip the quiet time: new ports changed at kNow wait until kNow +
    // kQuietTime.
    EXPECT_FALSE(mayLinkNow(stream, true, kNow)) << "new ports wait the quiet time there";
    EXPECT_TRUE(mayLinkNow(stream, true, kNow + kQuietTime));
}

TEST(MoveOfAStream, AnErrorInAMoveOnADaemonThatNegotiatesOurLinksIsClearedOnce)
{
    // Both handlings clear an error once per announced move. A second error in the same move is
    // left alone, and the next announcement re-arms the clearing.
    for (const MoveHandling handling : {MoveHandling::takeLinksAwayUntilMoved, MoveHandling::keepLinks}) {
        StreamSetUp stream = linkedStream();
        noteMoveAnnounced(stream, handling, kNow);
        EXPECT_TRUE(clearsErrorNow(stream, kNow));
        EXPECT_FALSE(clearsErrorNow(stream, kNow)) << "a second error in the same move";
        noteMoveAnnounced(stream, handling, kNow);
        EXPECT_TRUE(clearsErrorNow(stream, kNow)) << "the next move";
    }
}

TEST(MoveOfAStream, AnErrorOutsideAMoveOrWhereOurLinksStayIsTheStreams)
{
    StreamSetUp stream = linkedStream();
    // No move has been announced, so the error belongs to the stream.
    EXPECT_FALSE(clearsErrorNow(stream, kNow));
    noteMoveAnnounced(stream, MoveHandling::takeLinksAwayUntilMoved, kNow);
    // Without a stop, the move has ended by kMoveGrace, so an error at that point is not cleared.
    EXPECT_FALSE(clearsErrorNow(stream, kNow + kMoveGrace)) << "after the move's grace";
    StreamSetUp onOlderDaemon = linkedStream();
    noteMoveAnnounced(onOlderDaemon, MoveHandling::keepLinksUntilMoved, kNow);
    // keepLinksUntilMoved never clears an error, even at the moment of the announcement.
    EXPECT_FALSE(clearsErrorNow(onOlderDaemon, kNow));
}

} // namespace
} // namespace sonwick::platform::pipewire
