/*
 * Drives the capture loop through short hand-written scripts. Each run checks that the loop
 * returned by itself, that the scripted client saw no call out of order, that the bytes in the
 * pipe match the expected pieces, which frame counts were released, and whether the whole script
 * was played. Each Case pairs a script of wakes with the output pieces it should produce.
 * runScript plays the script, and the reader thread uses those same pieces to know when to start
 * the next wake after a timeout or when to go away. The cases fall into ordinary blocks, timed-out
 * waits and writes that come back short.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "loop_run.h"

namespace sonwick::test {
namespace {

// One scripted run: the pieces of output in order, and the frame count the loop must pass to each
// ReleaseBuffer in order. playsWholeScript is false where the loop is meant to end before the
// client reaches the end of the script, after a stop flag or a short write.
struct Case {
    const char* name;
    Script script;
    std::vector<Expected> output;
    std::vector<UINT32> releases;
    bool playsWholeScript = true;
};

// Lets gtest print a failing case by its name rather than by its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CaptureLoop : public ::testing::TestWithParam<Case> {};

TEST_P(CaptureLoop, WritesTheExpectedBlocksAndReleasesEveryPacket)
{
    const Case& c = GetParam();
    const LoopOutcome outcome = runScript(c.script, c.output);
    EXPECT_TRUE(outcome.returned) << "the loop did not return by itself";
    EXPECT_EQ(outcome.violations, std::vector<std::string>{});
    EXPECT_TRUE(sameStream(expectedBytes(c.script, c.output), outcome.output));
    // A packet whose GetBuffer failed has no entry here, while a packet of no frames has an entry
    // of 0.
    EXPECT_EQ(outcome.releases, c.releases);
    EXPECT_EQ(outcome.scriptFinished, c.playsWholeScript);
}

// Bit patterns that a copy through floating-point registers or a translating stream could change.
// A packet of them must come out unchanged, so the loop has to move samples as raw bits.
const std::vector<std::uint32_t> kAwkwardBits = {
    0x80000000u, // negative zero
    0x7fc00001u, // quiet NaN with a payload
    0x7f800001u, // signalling NaN: an x87 load would quieten it
    0xffbadbadu, // negative NaN with a payload
    0x00000001u, // smallest denormal
    0x807fffffu, // largest negative denormal
    0x7f800000u, // infinity
    0x0d0a1a0au, // bytes a text-mode stream would translate
    0x00000000u,
};

// A block is 480 frames. In HeldFramesCarryAcrossDrains a packet of 700 fills one block and holds
// 220 frames; those 220 take 260 from the next packet, and its other 40 start a block that 440
// frames of the third packet complete, leaving 20 held and never written. In the stop-flag case
// 300 plus 180 make a block, the remaining 520 give one more block with 40 held, and the 100 after
// them stay held when the loop ends. Packet numbers in frames() count only packets handed out.
INSTANTIATE_TEST_SUITE_P(
    Blocks, CaptureLoop,
    ::testing::Values(
        Case{"SilentPacketOfOneBlockIsOneZeroBlock", {drain({silentPacket(480)})}, {zeroFrames(480)}, {480}},
        Case{"PacketOf700WritesOneBlockAndHoldsTheRest", {drain({packet(700)})}, {frames(0, 0, 480)}, {700}},
        Case{"HeldFramesCompleteTheNextBlockWithinOneDrain",
             {drain({packet(700), packet(300)})},
             {frames(0, 0, 480), frames(0, 480, 220), frames(1, 0, 260)},
             {700, 300}},
        Case{"HeldFramesCarryAcrossDrains",
             {drain({packet(700)}), drain({packet(300)}), drain({packet(460)})},
             {frames(0, 0, 480), frames(0, 480, 220), frames(1, 0, 260), frames(1, 260, 40), frames(2, 0, 440)},
             {700, 300, 460}},
        Case{"SeveralReadyPacketsDrainedAfterOneSignal",
             {drain({packet(100), packet(200), packet(180), packet(481)})},
             {frames(0, 0, 100), frames(1, 0, 200), frames(2, 0, 180), frames(3, 0, 480)},
             {100, 200, 180, 481}},
        Case{"LargePacketWritesEveryBlockItCompletes",
             {drain({packet(100), packet(1500)})},
             {frames(0, 0, 100), frames(1, 0, 380), frames(1, 380, 480), frames(1, 860, 480)},
             {100, 1500}},
        Case{"PacketOfNoFramesIsReleasedAndTheDrainGoesOn",
             {drain({packet(300), packetReporting(480, 0), packet(180)})},
             {frames(0, 0, 300), frames(2, 0, 180)},
             {300, 0, 180}},
        Case{"FramesCopiedAreThoseThatGetBufferReports",
             {drain({packetReporting(100, 480), packetReporting(960, 480)})},
             {frames(0, 0, 480), frames(1, 0, 480)},
             {480, 480}},
        Case{"SilentPacketBetweenSoundIsWrittenAsZeros",
             {drain({packet(200), silentPacket(100), packet(180)})},
             {frames(0, 0, 200), zeroFrames(100), frames(2, 0, 180)},
             {200, 100, 180}},
        Case{"FlagsOtherThanSilentAreIgnored",
             {drain({packetWithFlags(480, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY |
                                               AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR)})},
             {frames(0, 0, 480)},
             {480}},
        Case{"PacketWithoutDataIsWrittenAsSilence", {drain({packetWithoutData(480)})}, {zeroFrames(480)}, {480}},
        Case{"SamplesAreCopiedBitForBit", {drain({packetOfBits(kAwkwardBits, 480)})}, {frames(0, 0, 480)}, {480}},
        Case{"FailingPacketSizeSendsTheLoopBackToItsWait",
             {drain({packet(300), failPacketSize()}), drain({packet(180)})},
             {frames(0, 0, 300), frames(1, 0, 180)},
             {300, 180}},
        Case{"FailingGetBufferSendsTheLoopBackToItsWaitWithoutARelease",
             {drain({packet(300), failGetBuffer(180)}), drain({packet(180)})},
             {frames(0, 0, 300), frames(1, 0, 180)},
             {300, 180}},
        Case{"StopFlagSetDuringADrainEndsTheLoopOnlyAfterTheDrain",
             {drain({packet(300), setStopFlag(), packet(700), packet(100)}), drain({packet(480)})},
             {frames(0, 0, 300), frames(1, 0, 180), frames(1, 180, 480)},
             {300, 700, 100},
             false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// Each of these waits the full 500 ms of a real timeout at least once.
INSTANTIATE_TEST_SUITE_P(
    Silence, CaptureLoop,
    ::testing::Values(
        Case{"TimeoutDropsHeldFramesAndWritesFiftyZeroBlocks",
             {drain({packet(700), packet(300)}), timeout(), drain({packet(480)})},
             {frames(0, 0, 480), frames(0, 480, 220), frames(1, 0, 260), silenceBurst(), frames(2, 0, 480)},
             {700, 300, 480}},
        Case{"EveryTimedOutWaitWritesABurstOfItsOwn",
             {timeout(), timeout(), drain({packet(480)})},
             {silenceBurst(), silenceBurst(), frames(0, 0, 480)},
             {480}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A short write ends the loop at once. The packet being copied is still released, but later
// packets are never handed out, so the script is left unfinished. failLaterWrites inside a drain
// makes every write after it fail. In the silence cases, either the reader goes away after the
// blocks that cutSilenceBurst names, or the first write of a burst fails after 100 frames were
// held.
INSTANTIATE_TEST_SUITE_P(
    ShortWrites, CaptureLoop,
    ::testing::Values(
        Case{"ShortWriteInTheMiddleOfAPacketReleasesItAndEndsTheLoop",
             {drain({packet(700)}), drain({failLaterWrites(), packet(300), packet(100)})},
             {frames(0, 0, 480)},
             {700, 300},
             false},
        Case{"ShortFirstWriteEndsTheLoop",
             {drain({failLaterWrites(), packet(1500), packet(100)})},
             {},
             {1500},
             false},
        Case{"ShortWriteInTheMiddleOfASilenceBurstEndsTheLoop",
             {drain({packet(480)}), timeout(), drain({packet(480)})},
             {frames(0, 0, 480), cutSilenceBurst(10)},
             {480},
             false},
        Case{"ShortFirstWriteOfASilenceBurstEndsTheLoop",
             {drain({packet(100), failLaterWrites()}), timeout(), drain({packet(480)})},
             {},
             {100},
             false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A wait that fails is taken for a signal: every pass drains.
TEST(CaptureLoopWait, FailedWaitIsTreatedAsASignal)
{
    // No timeouts here: with no event the wait fails at once and every pass drains. Held frames
    // still carry from the 700-frame packet into the 260-frame one, 220 plus 260 making the second
    // block.
    const Script script = {drain({packet(700)}), drain({packet(260)})};
    const std::vector<Expected> output = {frames(0, 0, 480), frames(0, 480, 220), frames(1, 0, 260)};
    const LoopOutcome outcome = runScript(script, output, WaitKind::failing);
    EXPECT_TRUE(outcome.returned);
    EXPECT_EQ(outcome.violations, std::vector<std::string>{});
    EXPECT_TRUE(sameStream(expectedBytes(script, output), outcome.output));
    EXPECT_EQ(outcome.releases, (std::vector<UINT32>{700, 260}));
}

} // namespace
} // namespace sonwick::test
