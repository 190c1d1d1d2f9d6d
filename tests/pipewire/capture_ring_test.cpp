#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "platform/linux/pipewire/capture_ring.h"

namespace sonwick::platform::pipewire {
namespace {

using TakeResult = CaptureRing::TakeResult;
using ReleaseResult = CaptureRing::ReleaseResult;

// Frame n of the sound written holds n on the left and -n on the right, so that every frame
// read back tells where it came from.
std::vector<float> framesFrom(std::uint64_t first, std::uint32_t count)
{
    std::vector<float> samples;
    for (std::uint64_t frame = first; frame < first + count; ++frame) {
        samples.push_back(static_cast<float>(frame));
        samples.push_back(-static_cast<float>(frame));
    }
    return samples;
}

struct Writer {
    CaptureRing& ring;
    std::uint64_t next = 0;

    void write(std::uint32_t count)
    {
        const std::vector<float> samples = framesFrom(next, count);
        ring.write(samples.data(), count);
        next += count;
    }
};

struct Seen {
    std::uint64_t position;
    std::uint32_t frames;
    bool discontinuity;
};

// Whether the packet's frames are the written frames from its position on.
bool holdsWrittenFrames(const CaptureRing::Packet& packet)
{
    for (std::uint32_t frame = 0; frame < packet.frames; ++frame) {
        const auto expected = static_cast<float>(packet.position + frame);
        if (packet.samples[2 * frame] != expected || packet.samples[2 * frame + 1] != -expected)
            return false;
    }
    return true;
}

// Takes and releases every packet there is.
std::vector<Seen> drain(CaptureRing& ring)
{
    std::vector<Seen> seen;
    CaptureRing::Packet packet;
    while (ring.take(packet) == TakeResult::packet) {
        EXPECT_TRUE(holdsWrittenFrames(packet)) << "packet at " << packet.position;
        seen.push_back({packet.position, packet.frames, packet.discontinuity});
        EXPECT_EQ(ring.release(packet.frames), ReleaseResult::released);
    }
    return seen;
}

std::vector<std::uint32_t> sizesOf(const std::vector<Seen>& seen)
{
    std::vector<std::uint32_t> sizes;
    for (const Seen& packet : seen)
        sizes.push_back(packet.frames);
    return sizes;
}

TEST(CaptureRing, EmptyRingHasNoPacket)
{
    auto ring = CaptureRing::create(1000);
    CaptureRing::Packet packet;
    EXPECT_EQ(ring->nextPacketFrames(), 0u);
    EXPECT_EQ(ring->take(packet), TakeResult::empty);
    EXPECT_EQ(ring->release(0), ReleaseResult::outOfOrder);
}

struct PacketCase {
    const char* name;
    std::vector<std::uint32_t> writes;
    std::vector<std::uint32_t> packets;
};

void PrintTo(const PacketCase& c, std::ostream* out) { *out << c.name; }

class CaptureRingPackets : public ::testing::TestWithParam<PacketCase> {};

// Packets are at most 10 ms and hand out every frame written, in order, once.
TEST_P(CaptureRingPackets, AreWholeAndAtMostTenMilliseconds)
{
    auto ring = CaptureRing::create(4096);
    Writer writer{*ring};
    for (const std::uint32_t frames : GetParam().writes)
        writer.write(frames);
    EXPECT_EQ(ring->nextPacketFrames(), GetParam().packets.front());
    const std::vector<Seen> seen = drain(*ring);
    EXPECT_EQ(sizesOf(seen), GetParam().packets);
    EXPECT_EQ(ring->framesReady(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureRingPackets,
                         ::testing::Values(PacketCase{"OneSmallWrite", {100}, {100}},
                                           PacketCase{"TwoSmallWrites", {100, 100}, {200}},
                                           PacketCase{"ExactlyOnePacket", {480}, {480}},
                                           PacketCase{"OneQuantum", {1024}, {480, 480, 64}},
                                           PacketCase{"WritesAcrossPackets", {300, 300, 300}, {480, 420}}),
                         [](const auto& param) { return std::string(param.param.name); });

// What happens to the ring, in order: the writer writes that many frames (and asks whether
// they complete the reader's block), the reader takes every packet there is, or the reader
// lets go of the block it was gathering.
struct RingStep {
    enum class Kind { write, drain, letGo } kind;
    std::uint32_t frames = 0;
};

RingStep W(std::uint32_t frames) { return {RingStep::Kind::write, frames}; }
const RingStep kDrain{RingStep::Kind::drain};
const RingStep kLetGo{RingStep::Kind::letGo};

struct WakeCase {
    const char* name;
    std::vector<RingStep> steps;
    std::vector<bool> wakes; // one a write
};

void PrintTo(const WakeCase& c, std::ostream* out) { *out << c.name; }

class ReaderWake : public ::testing::TestWithParam<WakeCase> {};

// The reader is woken exactly when the frames written complete the block it gathers, counted
// from what it has taken, and once for each block.
TEST_P(ReaderWake, ComesWhenTheReadersBlockIsComplete)
{
    auto ring = CaptureRing::create(4096);
    Writer writer{*ring};
    std::vector<bool> wakes;
    for (const RingStep& step : GetParam().steps) {
        switch (step.kind) {
        case RingStep::Kind::write:
            writer.write(step.frames);
            wakes.push_back(ring->completesReaderBlock());
            break;
        case RingStep::Kind::drain:
            drain(*ring);
            break;
        case RingStep::Kind::letGo:
            ring->startReaderBlock();
            break;
        }
    }
    EXPECT_EQ(wakes, GetParam().wakes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderWake,
    ::testing::Values(
        // 512 frames complete the first block and leave 32 for the next, which then needs 448.
        WakeCase{"SmallQuanta", {W(128), W(128), W(128), W(128), kDrain, W(128), W(128), W(128), W(128)},
                 {false, false, false, true, false, false, false, true}},
        WakeCase{"QuantaLargerThanABlock", {W(1024), kDrain, W(1024), kDrain, W(1024)}, {true, true, true}},
        // A reader that took 300 frames needs only 180 more, not a whole block.
        WakeCase{"ReaderHoldsPartOfABlock", {W(300), kDrain, W(128), W(128)}, {false, false, true}},
        WakeCase{"OnceForEachBlock", {W(480), W(100), W(100), kDrain, W(300)}, {true, false, false, true}},
        // Having let go of its 300 frames, the reader needs a whole block again.
        WakeCase{"ReaderLetGoOfItsBlock", {W(300), kDrain, kLetGo, W(200), W(280)}, {false, false, true}}),
    [](const auto& param) { return std::string(param.param.name); });

// Quanta as the stream writes them: when each one's cycle began, as read by the process call,
// in frames of time since the first (so that a quantum that follows its predecessor without a
// pause begins at its position), and how many frames it brings.
struct TimedQuantum {
    std::int64_t at;
    std::uint32_t frames;
};

std::int64_t nanosecondsAt(std::int64_t framesOfTime) { return framesOfTime * 1'000'000'000 / 48000; }

struct MarkCase {
    const char* name;
    std::vector<TimedQuantum> quanta;
    // Where the reader finds frames marked as following a pause, and their time.
    std::vector<std::pair<std::uint64_t, std::int64_t>> marks;
};

void PrintTo(const MarkCase& c, std::ostream* out) { *out << c.name; }

class CaptureRingMarks : public ::testing::TestWithParam<MarkCase> {};

// The reader asks for a mark before each packet: a mark is found at the packet that begins
// with its frames, never inside one.
TEST_P(CaptureRingMarks, TellWhenTheFramesAfterAPauseCame)
{
    const auto ring = CaptureRing::create(48000);
    ASSERT_NE(ring, nullptr);
    Writer writer{*ring};
    constexpr std::int64_t kOrigin = 1'000'000'000'000;
    for (const TimedQuantum& quantum : GetParam().quanta) {
        ring->noteQuantumStart(kOrigin + nanosecondsAt(quantum.at));
        writer.write(quantum.frames);
    }
    std::vector<std::pair<std::uint64_t, std::int64_t>> found;
    for (;;) {
        const std::optional<std::int64_t> mark = ring->takeMarkAtReadPosition();
        CaptureRing::Packet packet;
        if (ring->take(packet) != TakeResult::packet)
            break;
        if (mark.has_value())
            found.emplace_back(packet.position, ((*mark - kOrigin) * 48000 + 500'000'000) / 1'000'000'000);
        ASSERT_EQ(ring->release(packet.frames), ReleaseResult::released);
    }
    EXPECT_EQ(found, GetParam().marks);
}

// Quanta of 1024 frames; a pause must pass 10 ms (480 frames of time) to count.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureRingMarks,
    ::testing::Values(
        MarkCase{"FirstQuantumOnly", {{0, 1024}, {1024, 1024}, {2048, 1024}}, {{0, 0}}},
        MarkCase{"Pause", {{0, 1024}, {1024, 1024}, {24000, 1024}, {25024, 1024}}, {{0, 0}, {2048, 24000}}},
        MarkCase{"GapShorterThanAPause", {{0, 1024}, {1024 + 400, 1024}}, {{0, 0}}},
        MarkCase{"SeveralPauses", {{0, 512}, {5000, 512}, {5512, 512}, {90000, 256}}, {{0, 0}, {512, 5000}, {1536, 90000}}},
        // A late call reads the next cycle's time, and the call that catches up reads it again:
        // no pause after all.
        MarkCase{"LateCallCaughtUp", {{0, 1024}, {2048, 1024}, {2048, 1024}, {3072, 1024}}, {{0, 0}}},
        MarkCase{"LateCallsCaughtUp", {{0, 1024}, {3072, 1024}, {3072, 1024}, {3072, 1024}}, {{0, 0}}},
        // The first quantum after a pause read late: the next one tells when it came.
        MarkCase{"PauseReadLate", {{0, 1024}, {48000 + 1024, 1024}, {48000 + 1024, 1024}}, {{0, 0}, {1024, 48000}}},
        // A quantum the graph did not run for this stream: time passed without frames.
        MarkCase{"CycleMissed", {{0, 1024}, {1024, 1024}, {3072, 1024}, {4096, 1024}}, {{0, 0}, {2048, 3072}}}),
    [](const auto& param) { return std::string(param.param.name); });

// The reader tells sound that still flows from sound that stopped by when the frames written
// would have finished playing: from the last quantum's time, whatever the clock did before. How
// late frames reach us after their time is kept apart, its longest over the capture.
TEST(CaptureRing, TellsWhenTheFramesWrittenEndAndHowLateTheyCame)
{
    const auto ring = CaptureRing::create(48000);
    ASSERT_NE(ring, nullptr);
    Writer writer{*ring};
    writer.write(480);
    EXPECT_EQ(ring->writtenFramesEndAt(), std::nullopt) << "no quantum has told a time yet";
    constexpr std::int64_t kOrigin = 1'000'000'000'000;
    ring->noteQuantumStart(kOrigin);
    writer.write(1024);
    EXPECT_EQ(ring->writtenFramesEndAt(), kOrigin + nanosecondsAt(1024));
    EXPECT_EQ(ring->longestArrivalLag(), 0);
    // A slow graph: its next cycle came 2 ms after the frames before would have ended.
    const std::int64_t slowCycle = kOrigin + nanosecondsAt(1024) + 2'000'000;
    ring->noteQuantumStart(slowCycle);
    writer.write(512);
    ring->writeSilence(512);
    EXPECT_EQ(ring->writtenFramesEndAt(), slowCycle + nanosecondsAt(1024));
    // Quanta of a node that reads the cycle before reach us a quantum after their time.
    ring->noteQuantumStart(slowCycle + nanosecondsAt(1024), nanosecondsAt(2048));
    writer.write(2048);
    ring->noteQuantumStart(slowCycle + nanosecondsAt(3072), nanosecondsAt(256));
    writer.write(256);
    EXPECT_EQ(ring->writtenFramesEndAt(), slowCycle + nanosecondsAt(3072) + nanosecondsAt(256));
    EXPECT_EQ(ring->longestArrivalLag(), nanosecondsAt(2048));
}

// Frames after a pause wait for the next quantum, which may lower the mark's time, or for that
// quantum to be overdue: the reader is not woken for them before, and is by the next write. A
// node that reads the cycle before gets the next quantum a quantum later than its time.
class MarkSettling : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(MarkSettling, AMarkAfterAPauseSettlesWithTheNextQuantumOrOnceThatIsOverdue)
{
    const std::int64_t arrivalLag = GetParam();
    const auto ring = CaptureRing::create(48000);
    ASSERT_NE(ring, nullptr);
    Writer writer{*ring};
    constexpr std::int64_t kOrigin = 1'000'000'000'000;
    ring->noteQuantumStart(kOrigin, arrivalLag);
    writer.write(1024);
    ASSERT_EQ(ring->takeMarkAtReadPosition(), kOrigin);
    drain(*ring);

    const std::int64_t afterPause = kOrigin + nanosecondsAt(24000);
    const std::int64_t overdue = afterPause + nanosecondsAt(1024) + arrivalLag + CaptureRing::kSettleGrace;
    ring->noteQuantumStart(afterPause, arrivalLag);
    writer.write(1024);
    EXPECT_FALSE(ring->completesReaderBlock()) << "a block is there, but behind a mark not yet settled";
    EXPECT_EQ(ring->unsettledMarkAtReadPosition(afterPause + 1'000'000), overdue - afterPause - 1'000'000);
    EXPECT_EQ(ring->unsettledMarkAtReadPosition(overdue - 1), 1) << "the next quantum may still come";
    EXPECT_EQ(ring->unsettledMarkAtReadPosition(overdue), std::nullopt) << "the next quantum is overdue";

    ring->wakeReaderAtNextWrite();
    ring->noteQuantumStart(afterPause + nanosecondsAt(1024), arrivalLag);
    writer.write(1024);
    EXPECT_EQ(ring->unsettledMarkAtReadPosition(afterPause + 1'000'000), std::nullopt);
    EXPECT_TRUE(ring->completesReaderBlock());
    EXPECT_EQ(ring->takeMarkAtReadPosition(), afterPause);
}

INSTANTIATE_TEST_SUITE_P(ArrivalLag, MarkSettling, ::testing::Values(std::int64_t{0}, nanosecondsAt(1024)),
                         [](const auto& param) { return param.param == 0 ? "InItsCycle" : "ACycleLate"; });

// A caller that starts the capture wants its first sound at once: the quantum that brings it
// wakes the reader, which takes it without waiting for the next.
TEST(CaptureRing, TheCapturesFirstSoundIsNotHeldBack)
{
    const auto ring = CaptureRing::create(48000);
    ASSERT_NE(ring, nullptr);
    Writer writer{*ring};
    constexpr std::int64_t kOrigin = 1'000'000'000'000;
    ring->noteQuantumStart(kOrigin);
    writer.write(1024);
    EXPECT_TRUE(ring->completesReaderBlock());
    EXPECT_EQ(ring->unsettledMarkAtReadPosition(kOrigin + 1'000'000), std::nullopt);
    EXPECT_EQ(ring->takeMarkAtReadPosition(), kOrigin);
}

TEST(CaptureRing, WrapsAroundItsEnd)
{
    auto ring = CaptureRing::create(1000);
    Writer writer{*ring};
    writer.write(700);
    drain(*ring);
    writer.write(700); // 300 frames before the end, 400 from the start
    const std::vector<Seen> seen = drain(*ring);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().position, 700u);
    EXPECT_EQ(sizesOf(seen), (std::vector<std::uint32_t>{480, 220}));
    EXPECT_FALSE(seen.front().discontinuity);
}

struct OverflowCase {
    const char* name;
    std::vector<std::uint32_t> writes;
    std::uint64_t firstKept;
};

void PrintTo(const OverflowCase& c, std::ostream* out) { *out << c.name; }

class CaptureRingOverflow : public ::testing::TestWithParam<OverflowCase> {};

// A full ring keeps the newest frames; the first packet after the loss says so.
TEST_P(CaptureRingOverflow, DropsTheOldestFrames)
{
    auto ring = CaptureRing::create(1000);
    Writer writer{*ring};
    for (const std::uint32_t frames : GetParam().writes)
        writer.write(frames);
    EXPECT_EQ(ring->framesReady(), 1000u);
    const std::vector<Seen> seen = drain(*ring);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().position, GetParam().firstKept);
    EXPECT_TRUE(seen.front().discontinuity);
    EXPECT_EQ(seen.back().position + seen.back().frames, writer.next);
    for (std::size_t packet = 1; packet < seen.size(); ++packet)
        EXPECT_FALSE(seen[packet].discontinuity);
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureRingOverflow,
                         ::testing::Values(OverflowCase{"ManyWrites", {300, 300, 300, 300, 300}, 500},
                                           OverflowCase{"OneWriteLargerThanTheRing", {2500}, 1500},
                                           OverflowCase{"FullThenOneMore", {1000, 1}, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(CaptureRing, SilenceIsZeros)
{
    auto ring = CaptureRing::create(1000);
    ring->writeSilence(100);
    CaptureRing::Packet packet;
    ASSERT_EQ(ring->take(packet), TakeResult::packet);
    ASSERT_EQ(packet.frames, 100u);
    for (std::uint32_t sample = 0; sample < 2 * packet.frames; ++sample)
        EXPECT_EQ(packet.samples[sample], 0.0f);
}

TEST(CaptureRing, ClearDropsEverythingWritten)
{
    auto ring = CaptureRing::create(1000);
    Writer writer{*ring};
    writer.write(900);
    ring->clear();
    EXPECT_EQ(ring->framesReady(), 0u);
    writer.write(10);
    const std::vector<Seen> seen = drain(*ring);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front().position, 900u);
}

// The writer drops what is unread when the sound before it must not come out (the daemon went
// away): a packet the reader holds meanwhile is still given back as usual, and the next one
// holds only frames written after the drop, marked as following a loss.
TEST(CaptureRing, DroppingTheUnreadFramesLeavesOnlyLaterOnes)
{
    auto ring = CaptureRing::create(1000);
    Writer writer{*ring};
    writer.write(900);
    CaptureRing::Packet held;
    ASSERT_EQ(ring->take(held), TakeResult::packet);
    ring->dropUnread();
    EXPECT_EQ(ring->framesReady(), 0u);
    EXPECT_EQ(ring->release(held.frames), ReleaseResult::released);
    EXPECT_EQ(ring->nextPacketFrames(), 0u);
    writer.write(10);
    const std::vector<Seen> seen = drain(*ring);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front().position, 900u);
    EXPECT_EQ(seen.front().frames, 10u);
    EXPECT_TRUE(seen.front().discontinuity);
}

// What the capture client answers for a take and release out of turn.
TEST(CaptureRing, TakeAndReleaseTakeTurns)
{
    auto ring = CaptureRing::create(1000);
    Writer writer{*ring};
    writer.write(1000);
    CaptureRing::Packet packet;

    ASSERT_EQ(ring->take(packet), TakeResult::packet);
    EXPECT_EQ(ring->take(packet), TakeResult::outOfOrder) << "a second take before the release";
    EXPECT_EQ(ring->release(packet.frames - 1), ReleaseResult::wrongSize) << "part of a packet";
    EXPECT_TRUE(ring->holdingPacket());
    EXPECT_EQ(ring->release(0), ReleaseResult::released) << "0 keeps the packet";

    CaptureRing::Packet again;
    ASSERT_EQ(ring->take(again), TakeResult::packet);
    EXPECT_EQ(again.position, packet.position);
    EXPECT_EQ(again.frames, packet.frames);
    EXPECT_TRUE(holdsWrittenFrames(again));
    EXPECT_EQ(ring->release(again.frames), ReleaseResult::released);
    EXPECT_EQ(ring->release(again.frames), ReleaseResult::outOfOrder) << "a second release";

    ASSERT_EQ(ring->take(again), TakeResult::packet);
    EXPECT_EQ(again.position, packet.position + packet.frames);
}

// The real-time writer and the capture loop at once, with a ring small enough to overflow now
// and then: every packet holds the frames written at its position, and a packet that does not
// follow on from the one before is flagged.
TEST(CaptureRing, WriterAndReaderOnTwoThreads)
{
    constexpr std::uint64_t kTotalFrames = 1600 * 256;
    constexpr std::uint32_t kQuantum = 256; // a whole number of them makes the total
    auto ring = CaptureRing::create(2048);
    std::atomic<bool> written{false};

    std::thread writerThread([&] {
        Writer writer{*ring};
        while (writer.next < kTotalFrames)
            writer.write(kQuantum);
        written.store(true);
    });

    std::uint64_t expectedPosition = 0;
    std::uint64_t framesRead = 0;
    bool allHeld = true;
    bool gapsFlagged = true;
    for (;;) {
        const bool writerDone = written.load();
        CaptureRing::Packet packet;
        if (ring->take(packet) != TakeResult::packet) {
            if (writerDone)
                break;
            continue;
        }
        allHeld = allHeld && holdsWrittenFrames(packet);
        gapsFlagged = gapsFlagged && (packet.position == expectedPosition || packet.discontinuity);
        expectedPosition = packet.position + packet.frames;
        framesRead += packet.frames;
        ring->release(packet.frames);
    }
    writerThread.join();

    EXPECT_TRUE(allHeld);
    EXPECT_TRUE(gapsFlagged);
    EXPECT_EQ(expectedPosition, kTotalFrames) << "the newest frames are never lost";
    EXPECT_GT(framesRead, 0u);
}

} // namespace
} // namespace sonwick::platform::pipewire
