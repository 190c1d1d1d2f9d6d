/*
 * Builds the bytes a script should yield and plays a script against the capture loop. The Expected
 * pieces serve twice: expectedBytes turns them into the stream to compare against, and marksFor
 * turns them into byte offsets. At those offsets the reader thread either starts the client's next
 * wake after the first block of a silence burst, or closes its end of the pipe. runScript owns the
 * threads, the event and the pipe, and tears them down in an order that lets each thread finish.
 * sameStream reports the first differing sample.
 */
#include "loop_run.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "output_pipe.h"
#include "platform/crt.h"
#include "stream/capture_loop.h"
#include "stream/stop_flag.h"

namespace sonwick::test {

Expected frames(std::size_t packet, std::size_t first, std::size_t count)
{
    return Expected{Expected::Kind::frames, packet, first, count};
}

Expected zeroFrames(std::size_t count) { return Expected{Expected::Kind::zeroFrames, 0, 0, count}; }

Expected silenceBurst() { return Expected{Expected::Kind::silenceBurst, 0, 0, 0}; }

Expected cutSilenceBurst(std::size_t blocksRead)
{
    return Expected{Expected::Kind::cutSilenceBurst, 0, 0, blocksRead};
}

namespace {

void appendBits(std::string& bytes, std::uint32_t bits)
{
    // The stream is little-endian whatever the host; both hosts we build for are.
    char raw[4];
    std::memcpy(raw, &bits, sizeof raw);
    bytes.append(raw, sizeof raw);
}

// A full burst is always kSilenceBlocks blocks; a cut burst counts only the blocks the reader
// takes, which is all of it that the expected stream holds.
std::size_t burstBlocks(const Expected& piece)
{
    return piece.kind == Expected::Kind::silenceBurst ? std::size_t{kSilenceBlocks} : piece.count;
}

// What the reader does when it has read up to an offset.
struct Mark {
    std::size_t offset;
    bool cut; // the reader goes away; otherwise the script goes on past a timed-out wait
};

// Offsets are in bytes at two float samples per frame. For example, frames(0, 0, 480) followed by
// cutSilenceBurst(10) gives a single cut mark at 480 × 2 × sizeof(float) bytes plus ten blocks.
std::vector<Mark> marksFor(const std::vector<Expected>& expected)
{
    std::vector<Mark> marks;
    std::size_t offset = 0;
    for (const Expected& piece : expected) {
        if (piece.kind == Expected::Kind::frames || piece.kind == Expected::Kind::zeroFrames) {
            offset += piece.count * 2 * sizeof(float);
            continue;
        }
        // The writer cannot finish a burst while the reader holds back: a pipe holds fewer
        // than 50 blocks. So after the first block is read the next wake can be arranged
        // before the loop waits again.
        if (piece.kind == Expected::Kind::silenceBurst)
            marks.push_back({offset + kBlockBytes, false});
        else
            marks.push_back({offset + piece.count * kBlockBytes, true});
        offset += burstBlocks(piece) * kBlockBytes;
    }
    return marks;
}

// Reads the pipe until its end, acting on the marks on the way.
std::string readMarked(OutputPipe& pipe, const std::vector<Mark>& marks,
                       const std::function<void()>& nextWake)
{
    std::string output;
    std::vector<char> chunk(65536);
    std::size_t nextMark = 0;
    for (;;) {
        std::size_t room = chunk.size();
        // Reading never passes the next mark, because room shrinks to the bytes still missing
        // before it. A mark is therefore acted on exactly when the output reaches its offset.
        if (nextMark < marks.size())
            room = std::min(room, marks[nextMark].offset - output.size());
        // On a mark that is not cut, the script's next wake is begun and reading goes on while the
        // writer is still inside the burst.
        if (room == 0) {
            if (marks[nextMark++].cut) {
                pipe.closeReader();
                return output;
            }
            nextWake();
            continue;
        }
        const std::size_t count = pipe.read(chunk.data(), room);
        // 0 means every writer has gone, which runScript arranges only after the loop has
        // returned.
        if (count == 0)
            return output;
        output.append(chunk.data(), count);
    }
}

std::chrono::milliseconds timeAllowed(const Script& script)
{
    // Thirty seconds for the script's own work, plus five of the loop's waits for each timed-out
    // wake, since each such wake really waits out its timeout.
    std::chrono::milliseconds allowed(30000);
    for (const Wake& wake : script)
        if (wake.timesOut)
            allowed += std::chrono::milliseconds(5 * kPacketWaitMs);
    return allowed;
}

} // namespace

std::string expectedBytes(const Script& script, const std::vector<Expected>& expected)
{
    std::string bytes;
    for (const Expected& piece : expected) {
        switch (piece.kind) {
        case Expected::Kind::frames: {
            // Samples are interleaved two per frame, so frames(1, 380, 480) takes samples 760 up
            // to 1719 of packet 1. at() throws rather than read past the packet's bits.
            const std::vector<std::uint32_t> bits = packetSampleBits(script, piece.packet);
            for (std::size_t sample = 2 * piece.first; sample < 2 * (piece.first + piece.count); ++sample)
                appendBits(bytes, bits.at(sample));
            break;
        }
        case Expected::Kind::zeroFrames:
            bytes.append(piece.count * 2 * sizeof(float), '\0');
            break;
        case Expected::Kind::silenceBurst:
        case Expected::Kind::cutSilenceBurst:
            bytes.append(burstBlocks(piece) * kBlockBytes, '\0');
            break;
        }
    }
    return bytes;
}

LoopOutcome runScript(const Script& script, const std::vector<Expected>& expected, WaitKind waitKind)
{
    // A write to a pipe whose reader has gone must come back short here as in the tool.
    ignoreBrokenPipe();
    // The stop flag is shared with the loop and may still be set by an earlier run that had to be
    // stopped.
    g_stop.store(0);
    LoopOutcome outcome;
    std::unique_ptr<OutputPipe> pipe = OutputPipe::open();
    if (!pipe) {
        outcome.violations.push_back("no pipe");
        return outcome;
    }
    // Auto-reset and unsignalled at first, so each SetEvent lets one wait through.
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // For a failing wait, both the client and the loop get no event, so the loop's wait fails. The
    // callback lets a script step make later writes fail.
    ScriptedCaptureClient client(script, waitKind == WaitKind::failing ? nullptr : event,
                                 [&pipe] { pipe->failLaterWrites(); });

    std::string output;
    // The reader runs alongside the loop because the pipe holds less than a silence burst; reading
    // afterwards would leave the loop stuck in its write.
    std::thread reader([&] { output = readMarked(*pipe, marksFor(expected), [&] { client.beginNextWake(); }); });

    // Whatever the buffer held before must never reach the output.
    std::vector<float> blockBuffer(kBlockSamples);
    std::memset(blockBuffer.data(), 0x5a, kBlockBytes);

    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    client.start();
    std::thread loop([&] {
        runCaptureLoop(waitKind == WaitKind::failing ? nullptr : event, &client, blockBuffer.data(),
                       pipe->writer());
        const std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // Waits up to the time allowed for the loop to return; returned records whether it came
        // back without being forced.
        outcome.returned = ended.wait_for(lock, timeAllowed(script), [&] { return done; });
    }
    // If the loop is too slow, setting the stop flag and the event pulls it out of its wait so
    // that it can end and be joined.
    if (!outcome.returned) {
        g_stop.store(1);
        SetEvent(event);
    }
    loop.join();
    // The writer is closed only after the loop has returned, since the loop writes through it.
    // Closing it is what lets the reader see the end, so the reader is joined after that.
    pipe->closeWriter();
    reader.join();
    CloseHandle(event);

    outcome.output = std::move(output);
    outcome.releases = client.releases();
    outcome.violations = client.violations();
    outcome.scriptFinished = client.finished();
    return outcome;
}

::testing::AssertionResult sameStream(const std::string& expected, const std::string& actual)
{
    // Looks for the first differing byte in the common prefix; equal lengths with no difference
    // are a match.
    const std::size_t common = std::min(expected.size(), actual.size());
    std::size_t at = 0;
    while (at < common && expected[at] == actual[at])
        ++at;
    if (at == common && expected.size() == actual.size())
        return ::testing::AssertionSuccess();
    std::ostringstream message;
    message << "expected " << expected.size() << " bytes (" << expected.size() / kBlockBytes
            << " blocks), got " << actual.size() << " (" << actual.size() / kBlockBytes << " blocks)";
    // A difference inside the common prefix is reported as a whole 4-byte sample: at / 4 rounds
    // down, so a difference at byte 4102 shows the bits of sample 1025. A stream that only differs
    // in length gets sizes alone.
    if (at < common) {
        const std::size_t sample = at / 4;
        std::uint32_t want = 0, got = 0;
        std::memcpy(&want, expected.data() + 4 * sample, 4);
        std::memcpy(&got, actual.data() + 4 * sample, 4);
        message << "; first difference in block " << at / kBlockBytes << ", sample "
                << sample % kBlockSamples << ": expected bits " << std::hex << want << ", got " << got;
    }
    return ::testing::AssertionFailure() << message.str();
}

} // namespace sonwick::test
