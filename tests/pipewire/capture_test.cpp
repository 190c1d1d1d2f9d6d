#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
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
    return ChildProcess::start(toolPath(), options);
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

// The amplitudes of two frequencies on both channels, window by window, from the first sound on;
// the heard one only in windows that hold no hole.
Levels levelsOf(const StereoSamples& samples, double heard, double unheard)
{
    Levels levels;
    const std::size_t first = firstSoundingFrame(samples) + kSettleFrames;
    for (std::size_t start = first; start + kWindowFrames <= samples.frames(); start += kWindowFrames) {
        const bool whole = !holdsAHole(samples, start, kWindowFrames);
        for (const std::vector<float>* channel : {&samples.left, &samples.right}) {
            if (whole)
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
    // The first window of the tone that holds no hole (silence kept for a cycle the graph skipped).
    std::size_t window = firstSound + kSettleFrames;
    while (window + 2 * kWindowFrames <= samples.frames() && holdsAHole(samples, window, kWindowFrames))
        window += kWindowFrames;
    EXPECT_NEAR(amplitudeAt(samples.left, window, kWindowFrames, 440), kAmplitude, 0.05);
    // The tone is over well before the last second of the three.
    EXPECT_TRUE(isSilent(samples, samples.frames() - kRate, kRate));
}

// Where a ramp, played from its first frame, stops arriving whole: the frames from its first
// one heard on that follow in order, each on both channels. Silence between them is no break:
// the tool writes it to keep the time of cycles that the graph skipped for its stream, and the
// ramp then goes on from the frame after the last one heard.
struct RampHeard {
    std::size_t firstHeard = 0;      // output frame of the first frame of the ramp heard
    std::size_t firstRampFrame = 0;  // which frame of the ramp that is
    std::size_t framesInOrder = 0;   // from there on
    std::size_t brokeOff = 0;        // output frame where it broke off, or the end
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
    std::size_t frame = heard.firstHeard;
    for (; frame < samples.frames(); ++frame) {
        const std::size_t rampFrame = heard.firstRampFrame + heard.framesInOrder;
        if (rampFrame == rampFrames)
            break;
        if (samples.left[frame] == 0.0f && samples.right[frame] == 0.0f)
            continue;
        const float expected = rampSample(rampFrame);
        if (std::fabs(samples.left[frame] - expected) > 1e-6f || std::fabs(samples.right[frame] - expected) > 1e-6f)
            break;
        ++heard.framesInOrder;
    }
    heard.brokeOff = frame;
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
    const std::size_t brokeOff = heard.brokeOff;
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

// Where each frame of each player's ramp was heard, by frame of the recording; -1 where it was
// not. Each player plays the ramp from its start: a stretch of sound that goes on with a later
// part of the ramp than the stretch before, after a hole the graph left, is the same player's.
std::vector<std::vector<long>> rampFramesHeard(const StereoSamples& samples, std::size_t rampFrames)
{
    std::vector<std::vector<long>> players;
    long lastRampFrame = -1;
    for (std::size_t frame = 0; frame < samples.frames(); ++frame) {
        if (samples.left[frame] == 0.0f)
            continue;
        const long rampFrame = std::lround((samples.left[frame] - rampSample(0)) / kRampStep);
        if (rampFrame < 0 || static_cast<std::size_t>(rampFrame) >= rampFrames)
            continue;
        const bool startsStretch = frame == 0 || samples.left[frame - 1] == 0.0f;
        if (players.empty() || (startsStretch && rampFrame <= lastRampFrame))
            players.emplace_back(rampFrames, -1);
        players.back()[static_cast<std::size_t>(rampFrame)] = static_cast<long>(frame);
        lastRampFrame = rampFrame;
    }
    return players;
}

// Each player heard, for a failure's message: where its first and last ramp frames heard lie.
std::string describe(const std::vector<std::vector<long>>& players)
{
    std::ostringstream told;
    for (const std::vector<long>& heard : players) {
        const auto first = std::find_if(heard.begin(), heard.end(), [](long frame) { return frame >= 0; });
        const auto last = std::find_if(heard.rbegin(), heard.rend(), [](long frame) { return frame >= 0; });
        if (first == heard.end())
            continue;
        told << "[ramp frame " << first - heard.begin() << " at " << *first << " to " << heard.rend() - last - 1
             << " at " << *last << ", "
             << std::count_if(heard.begin(), heard.end(), [](long frame) { return frame >= 0; }) << " heard] ";
    }
    return told.str();
}

// The first frame of a player's ramp that both recordings heard.
std::optional<std::size_t> firstRampFrameOfBoth(const std::vector<long>& one, const std::vector<long>& other)
{
    for (std::size_t rampFrame = 0; rampFrame < one.size(); ++rampFrame) {
        if (one[rampFrame] >= 0 && other[rampFrame] >= 0)
            return rampFrame;
    }
    return std::nullopt;
}

// A recording of the sink's monitor with the graph's time of each quantum.
class TimedRecording {
public:
    TimedRecording() : times_(std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                              "/sonwick-timed-recording-" + std::to_string(::getpid()))
    {
        ChildOptions options;
        options.arguments = {"test-sink", times_};
        options.environment = sessionEnvironment();
        recorder_ = ChildProcess::start(TIMED_RECORDER, options);
    }
    ~TimedRecording() { std::remove(times_.c_str()); }
    TimedRecording(const TimedRecording&) = delete;
    TimedRecording& operator=(const TimedRecording&) = delete;

    bool started() const { return recorder_ != nullptr; }

    // Ends the recording: its sound, and the time of each quantum.
    StereoSamples stop()
    {
        ::kill(static_cast<pid_t>(recorder_->pid()), SIGTERM);
        const std::string sound = recorder_->readAllOutput(milliseconds(3000));
        recorder_->wait(milliseconds(3000));
        std::ifstream lines(times_);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            Quantum quantum;
            if (words >> quantum.time >> quantum.firstFrame)
                quanta_.push_back(quantum);
        }
        return samplesOf(sound.substr(0, sound.size() / 8 * 8));
    }

    // When a recorded frame reached the sink, in nanoseconds: the time of its quantum, or less
    // where a later quantum tells that the recorder read it late (a cycle that runs late reads
    // the next cycle's time).
    double arrivalOf(long frame) const
    {
        std::size_t quantum = 0;
        while (quantum + 1 < quanta_.size() && quanta_[quantum + 1].firstFrame <= frame)
            ++quantum;
        double arrival = 1e30;
        for (std::size_t later = quantum; later < std::min(quanta_.size(), quantum + 8); ++later)
            arrival = std::min(arrival, static_cast<double>(quanta_[later].time) -
                                            static_cast<double>(quanta_[later].firstFrame - frame) * 1e9 / kRate);
        return arrival;
    }

private:
    struct Quantum {
        long long time = 0;
        long firstFrame = 0;
    };
    std::string times_;
    std::unique_ptr<ChildProcess> recorder_;
    std::vector<Quantum> quanta_;
};

// Sound keeps its time across pauses of every length, shorter than the capture loop's wait for
// a packet and longer: players start one after another, each after a pause, and each lands in
// the output, against the others, where the time of its arrival puts it. The reference is the
// sink's monitor, recorded with the graph's time of each quantum. The output is a clock: it
// grows by the time that passes. At the largest quantum, a capture node that reads the cycle
// before (PipeWire 1.2 and later) has its sound 43 ms after its time, longer than silence is
// held back while nothing plays: silence handed out meanwhile must not put the output ahead.
class OutputClock : public ::testing::TestWithParam<int> {};

TEST_P(OutputClock, SoundAfterPausesLandsAtItsTime)
{
    const ForcedQuantum quantum(GetParam());
    TimedRecording sink;
    ASSERT_TRUE(sink.started());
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
    const std::vector<double> pauses = {0.25, 0.7, 1.3, 0.15, 2.1, 0.05, 0.45};
    std::vector<std::unique_ptr<Player>> players;
    for (const double pause : pauses) {
        std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        players.push_back(std::make_unique<Player>(rampFile(kPlayed)));
        ASSERT_TRUE(players.back()->started());
        // pw-play ends a little after its sound, and the next pause begins then.
        EXPECT_TRUE(players.back()->waitUntilEnded(milliseconds(5000)));
        if (players.size() == 1 || players.size() == pauses.size())
            readings.push_back(Reading{output.size() + tool->pendingOutput(), std::chrono::steady_clock::now()});
    }
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(stopTool(*tool, output), 0);
    EXPECT_EQ(tool->errorOutput(), "");
    const StereoSamples recorded = sink.stop();
    expectWholeBlocks(output);

    const auto rampFrames = static_cast<std::size_t>(kPlayed * kRate);
    const std::vector<std::vector<long>> heard = rampFramesHeard(samplesOf(output), rampFrames);
    const std::vector<std::vector<long>> played = rampFramesHeard(recorded, rampFrames);
    ASSERT_EQ(heard.size(), players.size()) << "players heard apart in the output: " << describe(heard);
    ASSERT_EQ(played.size(), players.size()) << "players heard apart by the sink: " << describe(played);
    // Where a frame heard lies in the output, against when the sink had it, in milliseconds;
    // against where the players after the first put it, since the tool's start-up puts that
    // anywhere.
    std::vector<double> offsets;
    for (std::size_t player = 0; player < players.size(); ++player) {
        const std::optional<std::size_t> rampFrame = firstRampFrameOfBoth(heard[player], played[player]);
        ASSERT_TRUE(rampFrame.has_value()) << "player " << player + 1 << ": no frame heard by both";
        const double inOutput = static_cast<double>(heard[player][*rampFrame]) * 1e3 / kRate;
        const double arrived = sink.arrivalOf(played[player][*rampFrame]) / 1e6;
        offsets.push_back(inOutput - arrived);
    }
    std::vector<double> afterTheFirst(offsets.begin() + 1, offsets.end());
    const auto middle = afterTheFirst.begin() + static_cast<std::ptrdiff_t>(afterTheFirst.size() / 2);
    std::nth_element(afterTheFirst.begin(), middle, afterTheFirst.end());
    const double reference = *middle;
    for (std::size_t player = 1; player < players.size(); ++player) {
        EXPECT_NEAR(offsets[player], reference, 2.0) << "player " << player + 1 << ", milliseconds";
        RecordProperty("offset_ms_" + std::to_string(player + 1), std::to_string(offsets[player] - reference));
    }
    // The capture's first sound is handed on at once, a quantum late should its quantum have
    // been read late.
    const double quantumMilliseconds = GetParam() * 1e3 / kRate;
    EXPECT_NEAR(offsets[0], reference + quantumMilliseconds / 2, quantumMilliseconds / 2 + 2.0) << "player 1";
}

INSTANTIATE_TEST_SUITE_P(Quantum, OutputClock, ::testing::Values(256, 2048));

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
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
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
    const RunResult result = runToEnd(toolPath(), options, "", milliseconds(8000));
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
