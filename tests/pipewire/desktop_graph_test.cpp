// The tool in a graph as a desktop has one: apps of every kind, more than one sink, streams
// moved between sinks, an effects chain, a graph that runs at another rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "desktop_graph.h"
#include "heard.h"
#include "pipewire_session.h"
#include "tone_analysis.h"
#include "tool_run.h"

namespace sonwick::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTargetTone = 440;
constexpr int kOtherTone = 1000;

// Another kind than the target's, so that two kinds meet in every case.
PlayerKind neighbourOf(PlayerKind kind)
{
    switch (kind) {
    case PlayerKind::native:
        return PlayerKind::pulse;
    case PlayerKind::pulse:
        return PlayerKind::alsa;
    case PlayerKind::alsa:
    case PlayerKind::jack:
        return PlayerKind::native;
    }
    return PlayerKind::native;
}

PlayerOptions playing(PlayerKind kind, const std::string& sink = kSessionSink)
{
    PlayerOptions options;
    options.kind = kind;
    options.sink = sink;
    return options;
}

struct AppCase {
    PlayerKind kind;
    bool include;
};

std::string nameOf(const AppCase& c) { return std::string(kindName(c.kind)) + (c.include ? "Included" : "Excluded"); }
void PrintTo(const AppCase& c, std::ostream* out) { *out << nameOf(c); }

class EveryKindOfApp : public ::testing::TestWithParam<AppCase> {};

// The target plays 440 Hz, an app of another kind 1000 Hz beside it.
TEST_P(EveryKindOfApp, HearsOneSideOnly)
{
    const Player target(toneFile(kTargetTone, kToneAmplitude, 8), playing(GetParam().kind));
    const Player other(toneFile(kOtherTone, kToneAmplitude, 8), playing(neighbourOf(GetParam().kind)));
    ASSERT_TRUE(target.started() && other.started());
    ASSERT_TRUE(waitForStreamOf(target.innerPid())) << kindName(GetParam().kind) << " never played";
    ASSERT_TRUE(waitForStreamOf(other.innerPid())) << kindName(neighbourOf(GetParam().kind)) << " never played";

    const ToolRun run = captureFor(GetParam().include ? "--include-pid" : "--exclude-pid", target.pid(), 2);
    expectCleanEnd(run);
    const StereoSamples samples = samplesOf(run.output);
    expectHeard(samples, GetParam().include ? kTargetTone : kOtherTone);
    expectUnheard(samples, GetParam().include ? kOtherTone : kTargetTone);
}

INSTANTIATE_TEST_SUITE_P(Table, EveryKindOfApp,
                         ::testing::Values(AppCase{PlayerKind::pulse, true}, AppCase{PlayerKind::pulse, false},
                                           AppCase{PlayerKind::alsa, true}, AppCase{PlayerKind::alsa, false},
                                           AppCase{PlayerKind::native, true}, AppCase{PlayerKind::native, false}),
                         [](const auto& param) { return nameOf(param.param); });

struct JackCase {
    const char* name;
    const char* option;
    bool jackIsTarget; // else the other app's tree is
    std::vector<std::string> jackChannels;
};

void PrintTo(const JackCase& c, std::ostream* out) { *out << c.name; }

class JackApp : public ::testing::TestWithParam<JackCase> {};

// A JACK app's node has no media.class, and its ports no channels: it is told by its client's
// API and heard through the outputs it connected to the device, each on the side of the device's
// channel. It plays 440 Hz, another app beside it 1000 Hz.
TEST_P(JackApp, IsCapturedAsOtherAppsAre)
{
    PlayerOptions jackOptions = playing(PlayerKind::jack);
    jackOptions.jackChannels = GetParam().jackChannels;
    const Player jack(toneFile(kTargetTone, kToneAmplitude, 8), jackOptions);
    const Player other(toneFile(kOtherTone, kToneAmplitude, 8), playing(PlayerKind::native));
    ASSERT_TRUE(jack.started() && other.started());
    ASSERT_TRUE(waitForJackClientNamed(kJackPlayerName)) << "the JACK app never played";
    ASSERT_TRUE(waitForStreamOf(other.innerPid())) << "the other app never played";

    const ToolRun run = captureFor(GetParam().option, GetParam().jackIsTarget ? jack.pid() : other.pid(), 2);
    expectCleanEnd(run);
    const StereoSamples samples = samplesOf(run.output);
    const bool jackHeard = GetParam().jackIsTarget == (std::string(GetParam().option) == "--include-pid");
    const StereoSamples left{samples.left, samples.left};
    const StereoSamples right{samples.right, samples.right};
    for (const auto& [side, channel] : {std::pair{&left, "FL"}, std::pair{&right, "FR"}}) {
        SCOPED_TRACE(channel);
        const auto& connected = GetParam().jackChannels;
        if (jackHeard && std::find(connected.begin(), connected.end(), channel) != connected.end())
            expectHeard(*side, kTargetTone);
        else
            expectUnheard(*side, kTargetTone);
    }
    // In each case one of the two apps is left out.
    if (jackHeard)
        expectUnheard(samples, kOtherTone);
    else
        expectHeard(samples, kOtherTone);
}

const std::vector<std::string> kBothSides = {"FL", "FR"};

INSTANTIATE_TEST_SUITE_P(Table, JackApp,
                         ::testing::Values(JackCase{"Included", "--include-pid", true, kBothSides},
                                           JackCase{"Excluded", "--exclude-pid", true, kBothSides},
                                           JackCase{"AnotherExcluded", "--exclude-pid", false, kBothSides},
                                           JackCase{"LeftOnlyIncluded", "--include-pid", true, {"FL"}}),
                         [](const auto& param) { return std::string(param.param.name); });

// The session's sink stays the default when a sink that the session manager would rather have
// comes: the tests' players that name no sink, and those whose sink goes, play there.
TEST(SessionDefault, StaysWithTheSessionSink)
{
    const NullSink eager("eager-sink", "FL FR", "priority.session=5000 priority.driver=5000");
    ASSERT_TRUE(eager.created());
    EXPECT_EQ(defaultSink(), kSessionSink);
}

// A stereo tone of peak 0.5, the same on both channels.
constexpr double kStereoRms = 0.35355;

// The tone at its stereo level on both channels, within 1 dB, over one second after a move; the
// level is that of the sound, without the silence that keeps the time of cycles the graph
// skipped for the tool's stream (often, under ThreadSanitizer).
void expectStereoLevel(const StereoSamples& samples)
{
    expectHeard(samples, kTargetTone);
    const StereoSamples sound = withoutHoles(samples);
    EXPECT_NEAR(decibels(rmsOf(sound.left, 0, sound.frames()), kStereoRms), 0.0, 1.0) << "left";
    EXPECT_NEAR(decibels(rmsOf(sound.right, 0, sound.frames()), kStereoRms), 0.0, 1.0) << "right";
}

// No tenth of a second without sound.
void expectNoGap(const StereoSamples& samples)
{
    constexpr std::size_t kTenth = kRate / 10;
    std::size_t silentTenths = 0;
    std::size_t firstSilent = samples.frames();
    for (std::size_t first = 0; first + kTenth <= samples.frames(); first += kTenth) {
        if (isSilent(samples, first, kTenth)) {
            ++silentTenths;
            firstSilent = std::min(firstSilent, first);
        }
    }
    EXPECT_EQ(silentTenths, 0u) << "silent tenths of a second, the first from frame " << firstSilent;
}

// PipeWire 0.3 with WirePlumber 0.4 now and then fails to give a running stream the ports of a
// sink with other channels ("was started", PortConfig refused): the stream is then linked to no
// sink, or ends, with or without a capture. That is the daemon's doing, never the tool's, which
// leaves the stream's own links alone.
bool playsNowhere(const Player& player)
{
    const std::vector<std::string> sinks = sinksOfProcess(player.innerPid());
    return sinks.empty() || std::any_of(sinks.begin(), sinks.end(), [](const std::string& sink) { return sink.empty(); });
}

enum class Pass { done, streamLostByTheDaemon };

// A PulseAudio app's stream moved through every layout while the tool captures it, the level
// checked on each, then left to play on.
Pass followThroughLayouts()
{
    const Player target(toneFile(kTargetTone, kToneAmplitude, 15), playing(PlayerKind::pulse));
    if (!target.started() || !waitForStreamOf(target.innerPid())) {
        ADD_FAILURE() << "the player never played";
        return Pass::done;
    }
    Capture capture("--include-pid", target.pid());
    if (!capture.started()) {
        ADD_FAILURE() << "the tool did not start";
        return Pass::done;
    }
    for (const char* sink : {kSessionSink, "mono-sink", "surround-sink", kSessionSink}) {
        SCOPED_TRACE(std::string("on ") + sink);
        const bool moved = moveStreamsOf(target.innerPid(), sink);
        if (!moved && playsNowhere(target))
            return Pass::streamLostByTheDaemon;
        if (!moved) {
            ADD_FAILURE() << "the session did not move the stream";
            return Pass::done;
        }
        capture.takeArrived(); // what played before the move
        capture.record(0.25);  // the move settles
        const std::string second = capture.record(1.0);
        if (playsNowhere(target))
            return Pass::streamLostByTheDaemon;
        if (second.size() != bytesFor(1.0)) {
            ADD_FAILURE() << "the tool stopped writing: " << capture.errors();
            return Pass::done;
        }
        const StereoSamples heard = samplesOf(second);
        expectStereoLevel(heard);
        ::testing::Test::RecordProperty(std::string("left_rms_on_") + sink,
                                        std::to_string(rmsOf(heard.left, 0, heard.frames())));
    }
    const StereoSamples afterwards = samplesOf(capture.record(1.5));
    expectNoGap(afterwards);
    expectHeard(afterwards, kTargetTone);
    expectCleanEnd(capture.stop());
    return Pass::done;
}

// Stereo, mono, 5.1 and back, as a mixer moves a stream. A pass whose stream the daemon lost
// is started again with a new player, once; it is told in the output.
TEST(DeviceSwitch, ToneKeepsItsLevelOnEveryLayout)
{
    const NullSink mono("mono-sink", "MONO");
    const NullSink surround("surround-sink", "FL FR FC LFE RL RR");
    ASSERT_TRUE(mono.created() && surround.created());
    EXPECT_EQ(defaultSink(), kSessionSink) << "a new sink became the default";
    constexpr int kPasses = 2;
    Pass pass = Pass::streamLostByTheDaemon;
    for (int attempt = 1; attempt <= kPasses && pass == Pass::streamLostByTheDaemon; ++attempt) {
        pass = followThroughLayouts();
        if (pass == Pass::streamLostByTheDaemon)
            std::cout << "the daemon lost the player's stream in a move (pass " << attempt << ")" << std::endl;
    }
    EXPECT_EQ(pass, Pass::done) << "the daemon lost the player's stream in a move in every pass";
    EXPECT_TRUE(sessionStillPlays());
}

std::vector<unsigned> sortedLinksOfTheTool()
{
    std::vector<unsigned> links = linksOfTheTool();
    std::sort(links.begin(), links.end());
    return links;
}

// Between sinks of one layout the session manager leaves the stream's ports as they are: the
// tool keeps the links it has on them through the move, and the tone goes on at its level.
TEST(DeviceSwitch, OnTheSameLayoutTheToolKeepsItsLinks)
{
    const NullSink other("other-stereo-sink", "FL FR");
    ASSERT_TRUE(other.created());
    const Player target(toneFile(kTargetTone, kToneAmplitude, 12), playing(PlayerKind::pulse));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitForStreamOf(target.innerPid()));
    Capture capture("--include-pid", target.pid());
    ASSERT_TRUE(capture.started());
    expectHeard(samplesOf(capture.record(1.0)), kTargetTone);
    const std::vector<unsigned> links = sortedLinksOfTheTool();
    ASSERT_FALSE(links.empty());
    for (const std::string& sink : {other.name(), std::string(kSessionSink)}) {
        SCOPED_TRACE("to " + sink);
        ASSERT_TRUE(moveStreamsOf(target.innerPid(), sink));
        capture.takeArrived();
        expectStereoLevel(samplesOf(capture.record(1.0)));
        EXPECT_EQ(sortedLinksOfTheTool(), links) << "the tool's links were not the ones it had";
    }
    expectCleanEnd(capture.stop());
}

// A device that goes takes its streams to the default device, here on ports of another layout:
// the tool hears the tone there at its level, and the daemon keeps the stream.
TEST(DeviceSwitch, ADeviceThatGoesLeavesTheToneHeardOnTheDefault)
{
    auto surround = std::make_unique<NullSink>("surround-sink", "FL FR FC LFE RL RR");
    ASSERT_TRUE(surround->created());
    const Player target(toneFile(kTargetTone, kToneAmplitude, 12), playing(PlayerKind::native, surround->name()));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitForStreamOf(target.innerPid()));
    Capture capture("--include-pid", target.pid());
    ASSERT_TRUE(capture.started());
    expectHeard(samplesOf(capture.record(1.0)), kTargetTone);

    surround.reset();
    const std::vector<std::string> onTheDefault{kSessionSink};
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (sinksOfProcess(target.innerPid()) != onTheDefault && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(sinksOfProcess(target.innerPid()), onTheDefault) << "the session did not move the stream";
    capture.takeArrived();
    capture.record(0.25); // the move settles
    expectStereoLevel(samplesOf(capture.record(1.0)));
    expectCleanEnd(capture.stop());
    EXPECT_TRUE(sessionStillPlays());
}

// Links of ours that the daemon takes away, while the ports they joined stay (a session
// manager's clean-up, pw-cli destroy), are made again: the capture does not stay silent
// believing itself linked.
TEST(LinksTakenAway, AreMadeAgain)
{
    const Player target(toneFile(kTargetTone, kToneAmplitude, 8), playing(PlayerKind::native));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitForStreamOf(target.innerPid()));
    Capture capture("--include-pid", target.pid());
    ASSERT_TRUE(capture.started());
    expectHeard(samplesOf(capture.record(1.0)), kTargetTone);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<unsigned> links = linksOfTheTool();
        ASSERT_FALSE(links.empty()) << "the tool has no links to take away";
        for (const unsigned link : links)
            EXPECT_EQ(runInSession("pw-cli", {"destroy", std::to_string(link)}).status, 0) << "link " << link;
        capture.takeArrived();
        capture.record(0.5); // the links are asked for again after a pause
        expectHeard(samplesOf(capture.record(1.0)), kTargetTone);
    }
    expectCleanEnd(capture.stop());
    EXPECT_TRUE(sessionStillPlays());
}

constexpr const char* kChainSink = "chain-sink";
// A tone that a chain's stream, played on late by whole blocks of 64 frames or more, would
// double in phase: twice the level, never a lucky sum near the single one.
constexpr int kChainTargetTone = 750;
constexpr int kChainOtherTone = 1500;

struct ChainCase {
    const char* name;
    bool include;
    PlayerKind targetKind;
    PlayerKind otherKind;
    const char* otherSink;
};

void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

class EffectsChain : public ::testing::TestWithParam<ChainCase> {};

// The target plays into the chain's sink, whose own stream plays it on to test-sink; another
// app plays into the chain or beside it. Each tone is heard once: at its own level, not
// doubled by the chain's stream, and never through the chain when left out.
TEST_P(EffectsChain, HearsEachToneOnce)
{
    const LoopbackChain chain(kChainSink, kSessionSink);
    ASSERT_TRUE(chain.ready()) << "pw-loopback did not make its chain";
    const Player target(toneFile(kChainTargetTone, kToneAmplitude, 8), playing(GetParam().targetKind, kChainSink));
    const Player other(toneFile(kChainOtherTone, kToneAmplitude, 8), playing(GetParam().otherKind, GetParam().otherSink));
    ASSERT_TRUE(target.started() && other.started());
    ASSERT_TRUE(waitForStreamOf(target.innerPid()) && waitForStreamOf(other.innerPid()));
    ASSERT_EQ(sinksOfProcess(target.innerPid()), std::vector<std::string>{kChainSink});

    const ToolRun run = captureFor(GetParam().include ? "--include-pid" : "--exclude-pid", target.pid(), 2);
    expectCleanEnd(run);
    const StereoSamples samples = samplesOf(run.output);
    expectHeard(samples, GetParam().include ? kChainTargetTone : kChainOtherTone);
    expectUnheard(samples, GetParam().include ? kChainOtherTone : kChainTargetTone);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EffectsChain,
    ::testing::Values(ChainCase{"ExcludedBesideAnotherInTheChain", false, PlayerKind::pulse, PlayerKind::native, kChainSink},
                      ChainCase{"ExcludedWithAnotherOnTheDevice", false, PlayerKind::native, PlayerKind::alsa, kSessionSink},
                      ChainCase{"IncludedBesideAnotherInTheChain", true, PlayerKind::alsa, PlayerKind::pulse, kChainSink},
                      ChainCase{"IncludedWithAnotherOnTheDevice", true, PlayerKind::pulse, PlayerKind::native, kSessionSink}),
    [](const auto& param) { return std::string(param.param.name); });

constexpr int kForcedRate = 44100;

bool waitForGraphRate(int rate)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (graphRate(kSessionSink) != rate) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
}

// The graph runs at 44.1 kHz; the output is still 48,000 frames of sound a second, at its pitch:
// 440 Hz and not the 479 Hz of 44.1 kHz samples taken for 48 kHz ones.
TEST(GraphAtAnotherRate, OutputStaysAt48kHzAndItsPitch)
{
    const ForcedRate forced(kForcedRate);
    ASSERT_TRUE(forced.set());
    const Player target(toneFile(kTargetTone, kToneAmplitude, 10), playing(PlayerKind::native));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitForStreamOf(target.innerPid()));
    ASSERT_TRUE(waitForGraphRate(kForcedRate)) << "the graph runs at " << graphRate(kSessionSink);

    // The measure of 48,000 frames a second: pw-record of the sink at 48 kHz beside the tool. A
    // private graph at a forced rate runs slower than the wall clock on these machines (the tool
    // and pw-record alike, from 47,300 down to 43,800 frames a second), so the wall clock is none.
    ChildOptions recording;
    recording.arguments = {"--target", kSessionSink, "-P", "{ stream.capture.sink=true }", "--format", "f32",
                           "--rate", "48000", "--channels", "2", "-"};
    recording.environment = sessionEnvironment();
    const std::unique_ptr<ChildProcess> reference = ChildProcess::start(programPath("pw-record"), recording);
    ASSERT_NE(reference, nullptr);
    Capture capture("--include-pid", target.pid());
    ASSERT_TRUE(capture.started());
    capture.record(1.0);
    capture.takeArrived();
    const std::size_t referenceFrom = reference->pendingOutput();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::size_t bytes = capture.arrivedBytes();
    const std::size_t referenceBytes = reference->pendingOutput() - referenceFrom;
    const StereoSamples samples = samplesOf(capture.takeArrived());
    EXPECT_EQ(graphRate(kSessionSink), kForcedRate) << "the graph left the forced rate during the capture";
    expectCleanEnd(capture.stop());
    reference->kill();

    // Either is read as it comes, give or take a quantum at either end. Samples of the graph
    // passed on as 48 kHz ones would be 44,100 for 48,000, 8 % fewer. Where the slow graph skipped
    // cycles for the tool's stream and not for pw-record's (or left the tool's output behind the
    // clock), the tool writes silence for the time they took, and pw-record writes nothing: the
    // tool's sound is then no more than pw-record's, and its sound with that silence no less.
    const std::size_t soundBytes = bytes - framesInHoles(samples) * kFrameBytes;
    const auto recorded = static_cast<double>(std::max<std::size_t>(referenceBytes, 1));
    RecordProperty("sound_frames_per_reference_frame_x1000", static_cast<int>(static_cast<double>(soundBytes) / recorded * 1000));
    EXPECT_LE(static_cast<double>(soundBytes) / recorded, 1.04)
        << soundBytes << " bytes of sound against pw-record's " << referenceBytes;
    EXPECT_GE(static_cast<double>(bytes) / recorded, 0.96)
        << bytes << " bytes, " << soundBytes << " of them sound, against pw-record's " << referenceBytes;
    expectHeard(samples, kTargetTone);
    expectUnheard(samples, kTargetTone * 48000.0 / kForcedRate, 0.05);
}

} // namespace
} // namespace sonwick::test
