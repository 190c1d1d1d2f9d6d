#pragma once
// Runs the capture loop on a thread of its own against a scripted capture client, with its
// blocks going into a real pipe that a reader thread takes apart as the expected output says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_capture_client.h"

namespace sonwick::test {

// A piece of the output that a script is expected to produce, in order.
struct Expected {
    enum class Kind { frames, zeroFrames, silenceBurst, cutSilenceBurst };
    Kind kind;
    std::size_t packet = 0; // frames: which packet handed out, counting from 0
    std::size_t first = 0;  // frames: the first frame of that packet
    std::size_t count = 0;  // frames: frames; cutSilenceBurst: blocks read before the reader goes
};

Expected frames(std::size_t packet, std::size_t first, std::size_t count);
Expected zeroFrames(std::size_t count);
// The 50 zero blocks of a timed-out wait; reading its first block lets the script go on.
Expected silenceBurst();
// A burst of which the reader takes only some blocks before it goes away.
Expected cutSilenceBurst(std::size_t blocksRead);

std::string expectedBytes(const Script& script, const std::vector<Expected>& expected);

struct LoopOutcome {
    bool returned = false; // false: it had to be stopped by the test after the time allowed
    std::string output;
    std::vector<UINT32> releases;
    std::vector<std::string> violations;
    bool scriptFinished = false;
};

enum class WaitKind { onPacketEvent, failing };

LoopOutcome runScript(const Script& script, const std::vector<Expected>& expected,
                      WaitKind waitKind = WaitKind::onPacketEvent);

// Equal bytes, or where and how they first differ, in blocks and samples.
::testing::AssertionResult sameStream(const std::string& expected, const std::string& actual);

} // namespace sonwick::test
