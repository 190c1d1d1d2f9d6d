// The whole tool, run as a caller runs it, against the simulated audio service: every set-up
// failure, the activation's timing cases, the two ways a capture ends and the exact bytes of a
// scripted packet stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "call_record.h"
#include "child_process.h"
#include "sample_pattern.h"

namespace sonwick::test {
namespace {

constexpr std::size_t kBlockBytes = 3840;
constexpr std::size_t kBlockSamples = 960;
constexpr std::size_t kSilenceBlocks = 50;
constexpr std::size_t kBurstBytes = kSilenceBlocks * kBlockBytes;
// Bounds on waits, so that a broken build fails instead of hanging; never a speed requirement.
constexpr milliseconds kRunBound{30000};

std::string line(const std::string& text) { return text + std::string(textNewline()); }

std::string failLine(const std::string& label, const std::string& code)
{
    return line("sonwick: " + label + " (hr=0x" + code + ")");
}

ChildOptions simulated(const std::string& script, const CallRecord& record,
                       std::vector<std::string> arguments = {"--exclude-pid", kAbsentPid})
{
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = {{"SONWICK_SIMULATION", script + ";" + record.scriptItem()}};
    return options;
}

std::string exitLine(const char* event, int clients, int captureClients)
{
    return std::string("exit event=") + event + " operations=0 clients=" + std::to_string(clients) +
           " capture-clients=" + std::to_string(captureClients) + " foreign=0";
}

bool allZero(const std::string& bytes)
{
    return bytes.find_first_not_of('\0') == std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// Set-up failures: each ends with its own line and status 2, writes nothing to standard output
// and releases nothing it acquired.

struct SetUpFailure {
    const char* name;
    const char* script;
    std::string error;
    std::vector<std::string> record;
};

void PrintTo(const SetUpFailure& c, std::ostream* out) { *out << c.name; }

const std::string kActivated = activationLine(kAbsentPid, 1);
const std::string kActivationLabel = "process loopback activation";

std::vector<SetUpFailure> setUpFailures()
{
    return {
        {"RequestRefused", "refuse=0x80070005", failLine("ActivateAudioInterfaceAsync", "80070005"),
         {kActivated, exitLine("none", 0, 0)}},
        {"CompletesWithFailureOnServiceThread", "result=0x88890004;object=none", failLine(kActivationLabel, "88890004"),
         {kActivated, exitLine("none", 0, 0)}},
        {"CompletesWithFailureBeforeRequestReturns", "activation=now;result=0x8007000e;object=none",
         failLine(kActivationLabel, "8007000e"), {kActivated, exitLine("none", 0, 0)}},
        // An object handed back with a failure code is given back, not leaked.
        {"FailureCodeWithAnObject", "result=0x88890004", failLine(kActivationLabel, "88890004"),
         {kActivated, "IAudioClient freed event=none", exitLine("none", 0, 0)}},
        {"ResultCannotBeRead", "operation=0x8000ffff", failLine(kActivationLabel, "8000ffff"),
         {kActivated, "IAudioClient freed event=none", exitLine("none", 0, 0)}},
        {"ObjectIsNoAudioClient", "object=foreign", failLine(kActivationLabel, "00000000"),
         {kActivated, exitLine("none", 0, 0)}},
        {"SuccessWithoutObject", "object=none;result=1", failLine(kActivationLabel, "00000001"),
         {kActivated, exitLine("none", 0, 0)}},
        {"InitializeFails", "fail=Initialize:0x88890008", failLine("IAudioClient::Initialize", "88890008"),
         {kActivated, kInitializeLine, exitLine("none", 1, 0)}},
        {"SetEventHandleFails", "fail=SetEventHandle:0x80070006", failLine("SetEventHandle", "80070006"),
         {kActivated, kInitializeLine, kSetEventHandleLine, exitLine("open", 1, 0)}},
        {"GetServiceFails", "fail=GetService:0x80004002", failLine("GetService(IAudioCaptureClient)", "80004002"),
         {kActivated, kInitializeLine, kSetEventHandleLine, kGetServiceLine, exitLine("open", 1, 0)}},
        // A service that succeeds without a capture client would leave the loop nothing to read.
        {"GetServiceYieldsNothing", "service=none", failLine("GetService(IAudioCaptureClient)", "80004003"),
         {kActivated, kInitializeLine, kSetEventHandleLine, kGetServiceLine, exitLine("open", 1, 0)}},
        {"StartFails", "fail=Start:0x88890001;packets=0@480", failLine("IAudioClient::Start", "88890001"),
         {kActivated, kInitializeLine, kSetEventHandleLine, kGetServiceLine, kStartLine, exitLine("open", 1, 1)}},
    };
}

class SetUp : public ::testing::TestWithParam<SetUpFailure> {};

TEST_P(SetUp, FailureEndsWithItsLineAndStatus2AndReleasesNothing)
{
    const SetUpFailure& c = GetParam();
    const CallRecord record;
    const RunResult result = runToEnd(SONWICK_SIMULATED, simulated(c.script, record), "", kRunBound);
    ASSERT_TRUE(result.status.has_value()) << "did not end";
    EXPECT_EQ(*result.status, 2);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(record.lines(), c.record);
}

INSTANTIATE_TEST_SUITE_P(Table, SetUp, ::testing::ValuesIn(setUpFailures()),
                         [](const ::testing::TestParamInfo<SetUpFailure>& param) { return std::string(param.param.name); });

TEST(Activation, ThatNeverCompletesIsGivenUpAfterFiveSeconds)
{
    const CallRecord record;
    const auto started = std::chrono::steady_clock::now();
    const RunResult result = runToEnd(SONWICK_SIMULATED, simulated("activation=never", record), "", kRunBound);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.status.has_value()) << "did not end";
    EXPECT_EQ(*result.status, 2);
    EXPECT_EQ(result.error, failLine(kActivationLabel, "80004005"));
    EXPECT_EQ(result.output, "");
    // The wait is 5,000 ms; giving up sooner would fail activations that are merely slow.
    EXPECT_GE(waited, milliseconds(4900));
    // The operation was released although it never completed.
    EXPECT_EQ(record.lines(), (std::vector<std::string>{kActivated, exitLine("none", 0, 0)}));
}

// The completion arrives on a thread of the service just after the set-up stopped waiting,
// racing the set-up's reading of the outcome (under the thread sanitizer this is the test of
// that race). The set-up has given up, so it almost always reports the handler's initial
// E_FAIL; should the completion win the race, the capture runs instead, and is stopped.
TEST(Activation, ThatCompletesAfterTheWaitGaveUp)
{
    const CallRecord record;
    const RunResult result = runToEnd(SONWICK_SIMULATED, simulated("activation=late", record), "", kRunBound);
    ASSERT_TRUE(result.status.has_value()) << "did not end";
    if (*result.status == 0) {
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(record.lines(), completeRunLines());
        return;
    }
    EXPECT_EQ(*result.status, 2);
    EXPECT_EQ(result.error, failLine(kActivationLabel, "80004005"));
    EXPECT_EQ(result.output, "");
    // The late client went to the handler, which the ended process never got to use.
    EXPECT_EQ(record.lines(), (std::vector<std::string>{kActivated, exitLine("none", 1, 0)}));
}

TEST(Activation, RequestCarriesAnIncludedTarget)
{
    // Any running process will do as the target; a child of the test is one whose id is known
    // on every platform.
    const CallRecord targetRecord;
    const std::unique_ptr<ChildProcess> target =
        ChildProcess::start(SONWICK_SIMULATED, simulated("activation=never", targetRecord));
    ASSERT_NE(target, nullptr);
    const std::string pid = std::to_string(target->pid());

    const CallRecord record;
    const RunResult result = runToEnd(SONWICK_SIMULATED,
                                      simulated("fail=Initialize:0x88890008", record, {"--include-pid", pid}), "",
                                      kRunBound);
    ASSERT_TRUE(result.status.has_value()) << "did not end";
    EXPECT_EQ(*result.status, 2) << result.error;
    ASSERT_FALSE(record.lines().empty());
    EXPECT_EQ(record.lines().front(), activationLine(pid, 0));
}

// ---------------------------------------------------------------------------------------------
// The ends of a capture: each tears the capture down in order and ends with status 0.

// Enough packets to keep the loop draining: 10 ms of sound every 10 ms.
const std::string kSteadyPackets = "packets=10@480;repeat=yes";

struct InputAtEnd {
    const char* name;
    InputKind input;
};

void PrintTo(const InputAtEnd& c, std::ostream* out) { *out << c.name; }

class InputEnded : public ::testing::TestWithParam<InputAtEnd> {};

TEST_P(InputEnded, BeforeCaptureStartsEndsItWithStatus0)
{
    const CallRecord record;
    ChildOptions options = simulated(kSteadyPackets, record);
    options.input = GetParam().input;
    const RunResult result = runToEnd(SONWICK_SIMULATED, options, "", kRunBound);
    ASSERT_TRUE(result.status.has_value()) << "did not end";
    EXPECT_EQ(*result.status, 0);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.output.size() % kBlockBytes, 0u);
    EXPECT_EQ(record.lines(), completeRunLines());
}

INSTANTIATE_TEST_SUITE_P(Table, InputEnded,
                         ::testing::Values(InputAtEnd{"AtEndOfFile", InputKind::pipe}, InputAtEnd{"Absent", InputKind::none}),
                         [](const ::testing::TestParamInfo<InputAtEnd>& param) { return std::string(param.param.name); });

struct Capturing {
    const char* name;
    const char* script;
    bool silent; // nothing is delivered, so everything written is silence
};

void PrintTo(const Capturing& c, std::ostream* out) { *out << c.name; }

class InputClosed : public ::testing::TestWithParam<Capturing> {};

TEST_P(InputClosed, DuringCaptureEndsItWithStatus0)
{
    const Capturing& c = GetParam();
    const CallRecord record;
    const std::unique_ptr<ChildProcess> child = ChildProcess::start(SONWICK_SIMULATED, simulated(c.script, record));
    ASSERT_NE(child, nullptr);
    // Capturing for certain: a burst of silence, or as much sound, has come out.
    std::string output = child->readOutput(kBurstBytes, kRunBound);
    ASSERT_EQ(output.size(), kBurstBytes) << child->errorOutput();
    child->writeInput("anything at all on standard input is ignored\n");
    child->closeInput();
    const std::optional<int> status = child->wait(kRunBound);
    ASSERT_TRUE(status.has_value()) << "did not end";
    output += child->readAllOutput(kRunBound);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(child->errorOutput(), "");
    EXPECT_EQ(output.size() % kBlockBytes, 0u);
    if (c.silent) {
        EXPECT_TRUE(allZero(output));
    }
    EXPECT_EQ(record.lines(), completeRunLines());
}

INSTANTIATE_TEST_SUITE_P(Table, InputClosed,
                         ::testing::Values(Capturing{"WhilePacketsArrive", "packets=10@480;repeat=yes", false},
                                           Capturing{"WhileNothingPlays", "", true}),
                         [](const ::testing::TestParamInfo<Capturing>& param) { return std::string(param.param.name); });

TEST(OutputReader, ThatGoesAwayEndsTheCaptureWithStatus0)
{
    const CallRecord record;
    const std::unique_ptr<ChildProcess> child = ChildProcess::start(SONWICK_SIMULATED, simulated(kSteadyPackets, record));
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->readOutput(10 * kBlockBytes, kRunBound).size(), 10 * kBlockBytes) << child->errorOutput();
    // Standard input stays open: only the failed write can end the capture.
    child->closeOutput();
    const std::optional<int> status = child->wait(kRunBound);
    ASSERT_TRUE(status.has_value()) << "did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(child->errorOutput(), "");
    EXPECT_EQ(record.lines(), completeRunLines());
}

// ---------------------------------------------------------------------------------------------
// A scripted packet stream and the exact bytes it must produce.

struct Packet {
    std::uint32_t delayMs; // after the packet before it
    std::uint32_t frames;
    bool silent;
    // Silence bursts the loop writes while waiting for this packet. Gaps are either far below
    // the loop's 500 ms wait or 1,250 ms, which is two waits and a quarter of one from both.
    int burstsBefore;
};

std::string scriptFor(const std::vector<Packet>& packets)
{
    std::string script = "packets=";
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Packet& packet = packets[i];
        script += (i == 0 ? "" : ",") + std::to_string(packet.delayMs) + "@" + std::to_string(packet.frames) +
                  (packet.silent ? "s" : "");
    }
    return script;
}

// What the tool must write for the packets, up to the last whole block: frames copied bit for
// bit into 960-sample blocks, zeros for silent packets, a partly filled block dropped by each
// wait that times out, which writes 50 blocks of zeros instead.
std::string expectedOutput(const std::vector<Packet>& packets)
{
    std::string output;
    std::vector<std::uint32_t> block;
    std::uint64_t sample = 0; // counts every delivered sample, as the service does
    for (const Packet& packet : packets) {
        for (int burst = 0; burst < packet.burstsBefore; ++burst) {
            block.clear();
            output.append(kBurstBytes, '\0');
        }
        for (std::uint32_t frame = 0; frame < packet.frames; ++frame) {
            for (int channel = 0; channel < 2; ++channel) {
                const std::uint32_t bits = sim::patternSample(sample++);
                block.push_back(packet.silent ? 0u : bits);
            }
            if (block.size() == kBlockSamples) {
                for (const std::uint32_t bits : block) {
                    const char bytes[4] = {static_cast<char>(bits & 0xff), static_cast<char>((bits >> 8) & 0xff),
                                           static_cast<char>((bits >> 16) & 0xff), static_cast<char>(bits >> 24)};
                    output.append(bytes, 4);
                }
                block.clear();
            }
        }
    }
    return output;
}

std::size_t firstDifference(const std::string& a, const std::string& b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i])
            return i;
    }
    return common;
}

TEST(PacketStream, GivesExactlyTheExpectedBytes)
{
    const std::vector<Packet> packets = {
        {0, 700, false, 0},   // one block out, 220 frames held
        {10, 300, false, 0},  // completes a block after 260 frames, 40 held
        {10, 480, true, 0},   // silent: zeros complete a block, 40 silent frames held
        {10, 100, false, 0},  // three at once, drained after one signal
        {0, 100, false, 0},   //
        {0, 100, false, 0},   // 340 held
        {10, 200, false, 0},  // a block, 60 held
        {1250, 200, false, 2}, // the 60 held are dropped by the first timed-out wait
        {10, 960, true, 0},   // two blocks, 200 frames held
        {10, 280, false, 0},  // a block, nothing held
    };
    const std::string expected = expectedOutput(packets);
    ASSERT_EQ(expected.size(), 107 * kBlockBytes);

    const CallRecord record;
    const std::unique_ptr<ChildProcess> child =
        ChildProcess::start(SONWICK_SIMULATED, simulated(scriptFor(packets), record));
    ASSERT_NE(child, nullptr);
    std::string output = child->readOutput(expected.size(), kRunBound);
    ASSERT_EQ(output.size(), expected.size()) << child->errorOutput();
    // After the last packet the loop waits out 500 ms and writes a burst of silence; the input
    // is closed only once that has come, since a stop seen earlier rightly ends the run first.
    std::string tail = child->readOutput(kBurstBytes, kRunBound);
    child->closeInput();
    const std::optional<int> status = child->wait(kRunBound);
    ASSERT_TRUE(status.has_value()) << "did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(child->errorOutput(), "");

    const std::size_t difference = firstDifference(output, expected);
    EXPECT_EQ(difference, expected.size()) << "first difference in block " << difference / kBlockBytes << ", sample "
                                           << difference % kBlockBytes / 4;
    // One more burst for each further wait; how many depends only on when the stop was seen.
    tail += child->readAllOutput(kRunBound);
    EXPECT_GE(tail.size(), kBurstBytes);
    EXPECT_EQ(tail.size() % kBurstBytes, 0u);
    EXPECT_TRUE(allZero(tail));
    EXPECT_EQ(record.lines(), completeRunLines());
}

} // namespace
} // namespace sonwick::test
