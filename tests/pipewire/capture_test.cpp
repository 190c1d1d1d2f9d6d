#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "child_process.h"
#include "desktop_graph.h"
#include "pipewire_session.h"
#include "tone_analysis.h"

namespace sonwick::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kAmplitude = 0.5;
constexpr std::size_t kWindowFrames = kRate / 4;
// Lets the first frames of a tone, and of the links made for it, go by before measuring.
constexpr std::size_t kSettleFrames = kRate / 10;
// The tool ends at its next look at the stop flag: after the next packet, or after at most
// 500 ms of waiting and 500 ms of silence written. This only keeps a test from hanging.
constexpr milliseconds kStopBound{2000};
constexpr milliseconds kReadBound{10000};

std::size_t bytesFor(double seconds)
{
    return static_cast<std::size_t>(seconds * 100) * kBlockBytes;
}

std::unique_ptr<ChildProcess> startTool(const std::string& option, long pid, const Environment& environment)
{
    ChildOptions options;
    options.arguments = {option, std::to_string(pid)};
    options.environment = environment;
    return ChildProcess::start(SONWICK_TOOL, options);
}

std::unique_ptr<ChildProcess> startTool(const std::string& option, long pid)
{
    return startTool(option, pid, sessionEnvironment());
}

// Closes the tool's input and takes the rest of its output; its exit status, if it ended.
std::optional<int> stopTool(ChildProcess& tool, std::string& output)
{
    tool.closeInput();
    const std::optional<int> status = tool.wait(kStopBound);
    output += tool.readAllOutput(milliseconds(1000));
    return status;
}

void expectWholeBlocks(const std::string& output) { EXPECT_EQ(output.size() % kBlockBytes, 0u) << output.size(); }

struct Levels {
    std::vector<double> heard;
    std::vector<double> unheard;
};

// The amplitudes of two frequencies on both channels, window by window, from the first sound on.
Levels levelsOf(const StereoSamples& samples, double heard, double unheard)
{
    Levels levels;
    const std::size_t first = firstSoundingFrame(samples) + kSettleFrames;
    for (std::size_t start = first; start + kWindowFrames <= samples.frames(); start += kWindowFrames) {
        for (const std::vector<float>* channel : {&samples.left, &samples.right}) {
            levels.heard.push_back(amplitudeAt(*channel, start, kWindowFrames, heard));
            levels.unheard.push_back(amplitudeAt(*channel, start, kWindowFrames, unheard));
        }
    }
    return levels;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The heard tone at its level on both channels (by the median, since a quantum the daemon
// missed now and then leaves a glitch in a window) and the other one nowhere.
void expectTone(const StereoSamples& samples, double heard, double unheard)
{
    const Levels levels = levelsOf(samples, heard, unheard);
    ASSERT_GE(levels.heard.size(), 4u) << "less than half a second of sound";
    EXPECT_NEAR(median(levels.heard), kAmplitude, 0.05) << heard << " Hz";
    EXPECT_LT(*std::max_element(levels.unheard.begin(), levels.unheard.end()), 0.01) << unheard << " Hz";
}

struct TreeCase {
    const char* name;
    const char* option;
    int heard;
    int unheard;
};

void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

class CaptureOfATree : public ::testing::TestWithParam<TreeCase> {};

// The target shell plays 440 Hz, another shell 1000 Hz.
TEST_P(CaptureOfATree, HearsOneSideOnly)
{
    const Player target(toneFile(440, kAmplitude, 8));
    const Player other(toneFile(1000, kAmplitude, 8));
    ASSERT_TRUE(target.started() && other.started());
    auto tool = startTool(GetParam().option, target.pid());
    ASSERT_NE(tool, nullptr);

    std::string output = tool->readOutput(bytesFor(2), kReadBound);
    EXPECT_EQ(stopTool(*tool, output), 0) << tool->errorOutput();
    expectWholeBlocks(output);
    expectTone(samplesOf(output), GetParam().heard, GetParam().unheard);
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureOfATree,
                         ::testing::Values(TreeCase{"IncludeTree", "--include-pid", 440, 1000},
                                           TreeCase{"ExcludeTree", "--exclude-pid", 1000, 440}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Capture, PlayerStartedAfterTheCaptureIsHeard)
{
    Player target(toneFile(440, kAmplitude, 8), Player::Start::onCue);
    ASSERT_TRUE(target.started());
    auto tool = startTool("--include-pid", target.pid());
    ASSERT_NE(tool, nullptr);

    // Nothing plays yet: the tool writes its first silence, then the player starts.
    std::string output = tool->readOutput(bytesFor(0.5), kReadBound);
    ASSERT_EQ(output.size(), bytesFor(0.5)) << tool->errorOutput();
    EXPECT_TRUE(isSilent(samplesOf(output), 0, kRate / 2));
    target.cue();
    output += tool->readOutput(bytesFor(2), kReadBound);
    EXPECT_EQ(stopTool(*tool, output), 0);
    expectWholeBlocks(output);
    expectTone(samplesOf(output), 440, 1000);
}

// An app that chose its device (here the default one, by name) plays when the tool starts:
// the session manager marks such a stream "follow the default" in its metadata, WirePlumber 0.5
// only at the rescan that the tool's own capture node sets off. That moves nothing, and the
// stream is heard from the first blocks, not after the second that a move is given.
TEST(Capture, PlayerThatChoseItsDeviceIsHeardFromTheStart)
{
    const Player target(toneFile(440, kAmplitude, 8));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitForStreamOf(target.innerPid()));
    auto tool = startTool("--include-pid", target.pid());
    ASSERT_NE(tool, nullptr);

    std::string output = tool->readOutput(bytesFor(1.5), kReadBound);
    EXPECT_EQ(stopTool(*tool, output), 0);
    EXPECT_EQ(tool->errorOutput(), "");
    const StereoSamples samples = samplesOf(output);
    const std::size_t firstSound = firstSoundingFrame(samples);
    RecordProperty("first_heard_ms", static_cast<int>(firstSound * 1000 / kRate));
    EXPECT_LT(firstSound, static_cast<std::size_t>(kRate / 2))
        << "first heard at " << static_cast<double>(firstSound) / kRate << " s of output";
    expectTone(samples, 440, 1000);
}

struct LogCase {
    const char* name;
    Environment added;
    bool libraryLogs;
};

void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }

class LibraryLog : public ::testing::TestWithParam<LogCase> {};

// Standard error carries the tool's own line and nothing else, on every PipeWire version, unless
// the user asks for libpipewire's log.
TEST_P(LibraryLog, ReachesStandardErrorOnlyWhenAskedFor)
{
    const Player target(toneFile(440, kAmplitude, 8));
    ASSERT_TRUE(target.started());
    Environment environment = sessionEnvironment();
    environment.insert(environment.end(), GetParam().added.begin(), GetParam().added.end());
    auto tool = startTool("--include-pid", target.pid(), environment);
    ASSERT_NE(tool, nullptr);
    std::string output = tool->readOutput(bytesFor(0.5), kReadBound);
    EXPECT_EQ(stopTool(*tool, output), 0);
    EXPECT_EQ(!tool->errorOutput().empty(), GetParam().libraryLogs) << tool->errorOutput();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LibraryLog,
    ::testing::Values(LogCase{"NotAskedFor", {}, false}, LogCase{"AskedFor", {{"PIPEWIRE_DEBUG", "3"}}, true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Capture, PlayerThatEndsLeavesSilence)
{
    const ForcedQuantum quantum(4096);
    const Player target(toneFile(440, kAmplitude, 0.6));
    ASSERT_TRUE(target.started());
    auto tool = startTool("--include-pid", target.pid());
    ASSERT_NE(tool, nullptr);

    std::string output = tool->readOutput(bytesFor(3), kReadBound);
    ASSERT_EQ(output.size(), bytesFor(3)) << "the tool goes on writing while nothing plays";
    EXPECT_EQ(stopTool(*tool, output), 0);
    expectWholeBlocks(output);
    const StereoSamples samples = samplesOf(output);
    const std::size_t firstSound = firstSoundingFrame(samples);
    ASSERT_LT(firstSound, samples.frames()) << "the tone was never heard";
    EXPECT_NEAR(amplitudeAt(samples.left, firstSound + kSettleFrames, kWindowFrames, 440), kAmplitude, 0.05);
    // The tone is over well before the last second of the three.
    EXPECT_TRUE(isSilent(samples, samples.frames() - kRate, kRate));
}

// Where a ramp, played from its first frame, stops arriving whole: the frames from its first
// one heard on that follow in order, each on both channels.
struct RampHeard {
    std::size_t firstHeard = 0;      // output frame of the first frame of the ramp heard
    std::size_t firstRampFrame = 0;  // which frame of the ramp that is
    std::size_t framesInOrder = 0;   // from there on
};

RampHeard rampHeard(const StereoSamples& samples, std::size_t rampFrames)
{
    RampHeard heard;
    heard.firstHeard = firstSoundingFrame(samples);
    if (heard.firstHeard == samples.frames())
        return heard;
    // Within the ramp's first period: the links are made well within half a second.
    heard.firstRampFrame =
        static_cast<std::size_t>(std::lround((samples.left[heard.firstHeard] - rampSample(0)) / kRampStep));
    for (std::size_t frame = heard.firstHeard; frame < samples.frames(); ++frame) {
        const std::size_t rampFrame = heard.firstRampFrame + (frame - heard.firstHeard);
        if (rampFrame == rampFrames)
            break;
        const float expected = rampSample(rampFrame);
        if (std::fabs(samples.left[frame] - expected) > 1e-6f || std::fabs(samples.right[frame] - expected) > 1e-6f)
            break;
        ++heard.framesInOrder;
    }
    return heard;
}

// One run of a reader that stops reading for two seconds while a 6 s ramp plays: what it read,
// and how the tool ended.
struct PausedReading {
    std::string output;
    std::optional<int> status;
    std::string errors;
};

PausedReading readWithATwoSecondPause(double playedSeconds)
{
    PausedReading reading;
    Player target(rampFile(playedSeconds), Player::Start::onCue);
    auto tool = target.started() ? startTool("--include-pid", target.pid()) : nullptr;
    if (tool == nullptr)
        return reading;
    reading.output = tool->readOutput(bytesFor(0.5), kReadBound);
    target.cue();
    reading.output += tool->readOutput(bytesFor(1.5), kReadBound);
    tool->pauseReading();
    std::this_thread::sleep_for(milliseconds(2000));
    tool->resumeReading();
    // Past the ramp's end, as counted from the cue.
    reading.output += tool->readOutput(bytesFor(playedSeconds), kReadBound + kReadBound);
    reading.status = stopTool(*tool, reading.output);
    reading.errors = tool->errorOutput();
    return reading;
}

// Whether the ramp came through whole: from its first frame heard to its end, in order, then
// silence. pw-play's last quantum or two never reach the graph, with or without a capture.
std::string rampBreak(const std::string& output, std::size_t rampFrames)
{
    const StereoSamples samples = samplesOf(output);
    const RampHeard heard = rampHeard(samples, rampFrames);
    if (heard.firstHeard == samples.frames())
        return "the ramp was never heard";
    if (heard.firstRampFrame >= static_cast<std::size_t>(kRate / 2))
        return "the ramp was heard late";
    const std::size_t brokeOff = heard.firstHeard + heard.framesInOrder;
    if (heard.firstRampFrame + heard.framesInOrder < rampFrames - kRate / 10 ||
        !isSilent(samples, brokeOff, samples.frames() - brokeOff)) {
        std::ostringstream told;
        told << "the ramp broke off " << heard.framesInOrder << " frames after its frame " << heard.firstRampFrame
             << ", at " << static_cast<double>(brokeOff) / kRate << " s of output, where "
             << (brokeOff < samples.frames() ? samples.left[brokeOff] : 0.0f) << " follows "
             << (brokeOff > 0 ? samples.left[brokeOff - 1] : 0.0f) << " (a step of " << kRampStep << " a frame)";
        return told.str();
    }
    return "";
}

// A caller busy elsewhere for two seconds (a garbage collection, a blocked UI thread) finds,
// once it reads again, every frame played meanwhile, in order, and then the tool catches up.
// On these 2-core machines the graph itself now and then loses a quantum of the player's (a
// skip, or a quantum of silence), with or without a capture: a run whose ramp broke is played
// again, once, and the output says so; a tool that loses what the reader did not take fails both.
TEST(Capture, ReaderThatPausesTwoSecondsLosesNothing)
{
    const ForcedQuantum quantum(4096);
    constexpr double kPlayedSeconds = 6;
    const auto rampFrames = static_cast<std::size_t>(kPlayedSeconds * kRate);
    std::string broke;
    for (int pass = 1; pass <= 2; ++pass) {
        const PausedReading reading = readWithATwoSecondPause(kPlayedSeconds);
        ASSERT_EQ(reading.status, 0) << reading.errors;
        EXPECT_EQ(reading.errors, "");
        expectWholeBlocks(reading.output);
        broke = rampBreak(reading.output, rampFrames);
        if (broke.empty())
            return;
        std::cout << "pass " << pass << ": " << broke << std::endl;
    }
    ADD_FAILURE() << broke;
}

constexpr std::size_t kBlockFrames = kBlockBytes / 8;

// Where each stretch of a ramp that was heard would have begun (its frame 0), by output frame:
// stretches are parted by at least a block of silence, and a stretch's last frame tells which
// frame of the ramp it is.
std::vector<long> rampStartsOf(const StereoSamples& samples)
{
    std::vector<long> starts;
    std::size_t silentRun = kBlockFrames;
    for (std::size_t frame = 0; frame < samples.frames(); ++frame) {
        const bool silent = samples.left[frame] == 0.0f;
        const bool endsStretch = !silent && (frame + 1 == samples.frames() || samples.left[frame + 1] == 0.0f);
        silentRun = silent ? silentRun + 1 : 0;
        if (!endsStretch)
            continue;
        const long rampFrame = std::lround((samples.left[frame] - rampSample(0)) / kRampStep);
        // A stretch that ends in the middle of the next block of silence ends for good.
        if (frame + kBlockFrames < samples.frames() && !isSilent(samples, frame + 1, kBlockFrames))
            continue;
        starts.push_back(static_cast<long>(frame) - rampFrame);
    }
    return starts;
}

// Sound keeps its time across pauses of every length, shorter than the capture loop's wait for
// a packet and longer: players start one after another, each after a pause, and each is placed
// in the output where the sink's own recording (pw-record of its monitor, which runs all along)
// places it, to within a quantum and a block: the graph may hand a stream's sound to the tool a
// quantum after the sink, and either recording may miss a quantum now and then. The output is a
// clock: it grows by the time that passes.
TEST(OutputClock, SoundAfterPausesLandsAtItsTime)
{
    constexpr long kQuantum = 1024;
    const ForcedQuantum quantum(kQuantum);
    ChildOptions recording;
    recording.arguments = {"--target", "test-sink", "-P", "{ stream.capture.sink=true }", "--format", "f32",
                           "--rate", "48000", "--channels", "2", "-"};
    recording.environment = sessionEnvironment();
    const std::unique_ptr<ChildProcess> sink = ChildProcess::start(programPath("pw-record"), recording);
    ASSERT_NE(sink, nullptr);
    // Every stream but those of a process that does not exist.
    auto tool = startTool("--exclude-pid", 4194305);
    ASSERT_NE(tool, nullptr);
    std::string output = tool->readOutput(kBlockBytes, kReadBound);
    ASSERT_EQ(output.size(), kBlockBytes) << tool->errorOutput();

    // The output's length, and when it was read, while the first player plays and while the last
    // one does: then the output is written as the sound comes.
    struct Reading {
        std::size_t bytes = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Reading> readings;
    constexpr double kPlayed = 0.4;
    const std::vector<double> pauses = {0.25, 0.7, 1.3, 0.1, 2.1, 0.4};
    std::vector<std::unique_ptr<Player>> players;
    for (const double pause : pauses) {
        std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        players.push_back(std::make_unique<Player>(rampFile(kPlayed)));
        ASSERT_TRUE(players.back()->started());
        std::this_thread::sleep_for(std::chrono::duration<double>(kPlayed / 2));
        if (players.size() == 1 || players.size() == pauses.size())
            readings.push_back(Reading{output.size() + tool->pendingOutput(), std::chrono::steady_clock::now()});
        std::this_thread::sleep_for(std::chrono::duration<double>(kPlayed / 2));
    }
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(stopTool(*tool, output), 0);
    EXPECT_EQ(tool->errorOutput(), "");
    sink->kill();
    const std::string recorded = sink->readAllOutput(milliseconds(2000));
    expectWholeBlocks(output);

    const std::vector<long> heard = rampStartsOf(samplesOf(output));
    const std::vector<long> played = rampStartsOf(samplesOf(recorded.substr(0, recorded.size() / 8 * 8)));
    ASSERT_EQ(heard.size(), players.size()) << "players heard apart in the output";
    ASSERT_EQ(played.size(), players.size()) << "players heard apart by the sink";
    for (std::size_t player = 1; player < players.size(); ++player) {
        SCOPED_TRACE("player " + std::to_string(player + 1));
        const long offset = (heard[player] - heard[0]) - (played[player] - played[0]);
        EXPECT_LE(std::labs(offset), kQuantum + static_cast<long>(kBlockFrames)) << offset << " frames off";
        RecordProperty("offset_frames_" + std::to_string(player + 1), static_cast<int>(offset));
    }
    // Each reading may be late by a quantum and a block, or a little more on a busy machine.
    const double ran = std::chrono::duration<double>(readings[1].at - readings[0].at).count();
    const double grew = static_cast<double>(readings[1].bytes - readings[0].bytes) / 8.0 / kRate;
    EXPECT_NEAR(grew, ran, 0.06) << "the output grew by " << grew << " s in " << ran << " s";
}

struct StopCase {
    const char* name;
    bool playing;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopByInput : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopByInput, EndsWithStatusZero)
{
    Player target(toneFile(440, kAmplitude, 8), GetParam().playing ? Player::Start::now : Player::Start::onCue);
    ASSERT_TRUE(target.started());
    auto tool = startTool("--include-pid", target.pid());
    ASSERT_NE(tool, nullptr);
    std::string output = tool->readOutput(bytesFor(0.5), kReadBound);
    ASSERT_EQ(output.size(), bytesFor(0.5)) << tool->errorOutput();

    const Clock::time_point closed = Clock::now();
    const std::optional<int> status = stopTool(*tool, output);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - closed);
    RecordProperty("stop_ms", static_cast<int>(took.count()));
    EXPECT_EQ(status, 0) << "still running after " << kStopBound.count() << " ms";
    expectWholeBlocks(output);
}

INSTANTIATE_TEST_SUITE_P(Table, StopByInput,
                         ::testing::Values(StopCase{"WhileATonePlays", true}, StopCase{"WhileNothingPlays", false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Capture, ReaderClosingTheOutputEndsTheTool)
{
    const Player target(toneFile(440, kAmplitude, 8));
    ASSERT_TRUE(target.started());
    auto tool = startTool("--include-pid", target.pid());
    ASSERT_NE(tool, nullptr);
    const std::string output = tool->readOutput(bytesFor(0.3), kReadBound);
    ASSERT_EQ(output.size(), bytesFor(0.3)) << tool->errorOutput();
    tool->closeOutput();
    EXPECT_EQ(tool->wait(kStopBound), 0);
}

// Short-lived clients (a mixer, a volume applet, pactl) come and go all the time on a desktop.
// The daemon answers a proxy freed just after its object went with an error on the core; the
// set-up must take that in its stride and never report a live daemon as a failed service.
TEST(Capture, StartsWhileOtherClientsComeAndGo)
{
    const Player target(toneFile(440, kAmplitude, 8));
    ASSERT_TRUE(target.started());
    ChildOptions churn;
    churn.arguments = {"-c", "while :; do pactl info >/dev/null 2>&1; pw-cli info 0 >/dev/null 2>&1; done"};
    churn.environment = sessionEnvironment();
    const std::unique_ptr<ChildProcess> clients = ChildProcess::start(programPath("sh"), churn);
    ASSERT_NE(clients, nullptr);

    constexpr int kStarts = 12;
    int clean = 0;
    for (int start = 0; start < kStarts; ++start) {
        auto tool = startTool("--include-pid", target.pid());
        ASSERT_NE(tool, nullptr);
        std::string output = tool->readOutput(bytesFor(0.3), kReadBound);
        const std::optional<int> status = stopTool(*tool, output);
        EXPECT_EQ(status, 0) << "start " << start << ": " << tool->errorOutput();
        EXPECT_EQ(tool->errorOutput(), "") << "start " << start;
        expectWholeBlocks(output);
        clean += status == 0 && tool->errorOutput().empty() ? 1 : 0;
    }
    clients->kill();
    clients->wait(milliseconds(2000));
    RecordProperty("clean_starts", clean);
}

// A folder for XDG_RUNTIME_DIR, removed with what it holds.
class RuntimeFolder {
public:
    RuntimeFolder()
    {
        char name[] = "/tmp/sonwick-runtime.XXXXXX";
        if (::mkdtemp(name) != nullptr)
            path_ = name;
    }
    ~RuntimeFolder()
    {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str());
    }
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A socket where PipeWire's would be, that takes connections into its backlog and never
// answers them: a daemon that hangs.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 16) == 0;
    }
    ~SilentSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    bool listening() const { return listening_; }

private:
    int fd_;
    bool listening_ = false;
};

struct UnreachableCase {
    const char* name;
    bool silentSocket;
};

void PrintTo(const UnreachableCase& c, std::ostream* out) { *out << c.name; }

class UnreachableDaemon : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(UnreachableDaemon, FailsTheActivationAsAStoppedService)
{
    const RuntimeFolder runtime;
    ASSERT_FALSE(runtime.path().empty());
    std::optional<SilentSocket> socket;
    if (GetParam().silentSocket) {
        socket.emplace(runtime.path() + "/pipewire-0");
        ASSERT_TRUE(socket->listening());
    }

    ChildOptions options;
    options.arguments = {"--exclude-pid", std::to_string(::getpid())};
    options.environment = {{"XDG_RUNTIME_DIR", runtime.path()}, {"PIPEWIRE_REMOTE", "pipewire-0"}};
    // The tool's own wait for the activation is 5 s; this bound only keeps the test from hanging.
    const RunResult result = runToEnd(SONWICK_TOOL, options, "", milliseconds(8000));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.error, "sonwick: process loopback activation (hr=0x88890010)\n");
    EXPECT_EQ(result.output, "");
}

INSTANTIATE_TEST_SUITE_P(Table, UnreachableDaemon,
                         ::testing::Values(UnreachableCase{"NoSocket", false},
                                           UnreachableCase{"DaemonThatNeverAnswers", true}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace sonwick::test
