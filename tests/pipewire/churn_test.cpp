// About a minute of a desktop's life while the tool is started and stopped again and again:
// sinks come and go, apps of every kind start and end, streams move between sinks, an effects
// chain is loaded and unloaded. Every run must end cleanly and hear what it should, and the
// daemon must keep nothing of the tool's and go on running.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop_graph.h"
#include "heard.h"
#include "pipewire_session.h"
#include "tone_analysis.h"
#include "tool_run.h"

namespace sonwick::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kChurnLength{55};
// Enough rounds for every kind of target in both modes, however slow the machine.
constexpr int kLeastRounds = 6;
constexpr int kStepsPerRun = 5;
constexpr double kStepSeconds = 0.35;

constexpr int kTargetTone = 440;
constexpr int kWitnessTone = 1000;
constexpr int kPasserTone = 700;
// Long enough to play through any run: a run's tone checks rely on it.
constexpr double kLongTone = 20;
// A passing app plays on until the round ends: WirePlumber (0.4.13) now and then crashes when
// a stream goes while it still sets the stream up, which is not what this test is about.
constexpr double kPasserLength = 4;

constexpr std::array<PlayerKind, 3> kKinds{PlayerKind::pulse, PlayerKind::alsa, PlayerKind::native};
constexpr const char* kChainSink = "churn-chain";
constexpr std::array<const char*, 3> kSessionProcesses{"pipewire", "wireplumber", "pipewire-pulse"};

// The daemon, its session manager and its PulseAudio server still run.
void expectSessionProcesses()
{
    for (const char* process : kSessionProcesses)
        EXPECT_TRUE(sessionProcessRuns(process)) << process << " has ended";
}

// And its graph runs too.
void expectSessionAlive()
{
    expectSessionProcesses();
    EXPECT_TRUE(sessionStillPlays()) << "the daemon's graph no longer runs";
}

struct Counts {
    int starts = 0;
    int moves = 0;
    int chains = 0;
    int players = 0;
    int sinks = 0;
};

PlayerOptions playing(PlayerKind kind, const std::string& sink)
{
    PlayerOptions options;
    options.kind = kind;
    options.sink = sink;
    return options;
}

// The desktop around the runs. One fixed seed: every run of the test churns alike.
class Desktop {
public:
    // One round: a target and a witness start, the tool runs while the desktop churns, and the
    // run is checked.
    void round(int number)
    {
        round_ = number;
        const bool include = number % 2 == 0;
        const Player target(toneFile(kTargetTone, kToneAmplitude, kLongTone),
                            playing(kKinds[static_cast<std::size_t>(number) % kKinds.size()], kSessionSink));
        const Player witness(toneFile(kWitnessTone, kToneAmplitude, kLongTone),
                             playing(kKinds[static_cast<std::size_t>(number + 1) % kKinds.size()], kSessionSink));
        counts_.players += 2;
        ASSERT_TRUE(target.started() && witness.started());
        ASSERT_TRUE(waitForStreamOf(target.innerPid()) && waitForStreamOf(witness.innerPid()))
            << "the round's players never played";

        const ToolRun run = runWhileChurning(include ? "--include-pid" : "--exclude-pid", target);
        passers_.clear();
        checkRun(run, include);
    }

    const Counts& counts() const { return counts_; }

    // Everything the churn made goes, as a desktop's session would let it go.
    void clear()
    {
        passers_.clear();
        chain_.reset();
        for (std::optional<NullSink>& sink : sinks_)
            sink.reset();
    }

private:
    ToolRun runWhileChurning(const char* option, const Player& target)
    {
        Capture capture(option, target.pid());
        if (!capture.started())
            return ToolRun{std::nullopt, "", "the tool did not start"};
        ++counts_.starts;
        capture.record(kStepSeconds);
        for (int step = 0; step < kStepsPerRun; ++step) {
            churn(step, target);
            capture.record(kStepSeconds);
        }
        return capture.stop();
    }

    // The target was playing for the whole run: its tone is heard at its level, or nowhere.
    static void checkRun(const ToolRun& run, bool include)
    {
        expectCleanEnd(run);
        const StereoSamples samples = samplesOf(run.output);
        expectHeard(samples, include ? kTargetTone : kWitnessTone);
        expectUnheard(samples, include ? kWitnessTone : kTargetTone);
        if (include)
            expectUnheard(samples, kPasserTone);
        const std::vector<std::string> leftovers = leftoversAfterAWhile();
        EXPECT_TRUE(leftovers.empty()) << "after the tool ended: " << joined(leftovers);
        expectSessionProcesses();
        // Tells a fault of the run from a graph that has stopped under it.
        if (::testing::Test::HasFailure()) {
            EXPECT_TRUE(sessionStillPlays()) << "the daemon's graph no longer runs";
        }
    }

    // One change to the desktop while the tool runs.
    void churn(int step, const Player& target)
    {
        switch (step) {
        case 0:
            moveTarget(target);
            break;
        case 1:
            toggleSink(static_cast<std::size_t>(round_) % sinks_.size());
            break;
        case 2:
            startPasser();
            break;
        case 3:
            if (round_ % 2 == 0)
                toggleChain();
            else
                movePasser();
            break;
        default:
            moveTarget(target);
            break;
        }
    }

    // The target moves only among the sinks that stay for the whole round: its tone is to be
    // heard, or not, throughout.
    void moveTarget(const Player& target)
    {
        std::vector<std::string> choices{kSessionSink};
        const std::optional<NullSink>& staying = sinks_[static_cast<std::size_t>(round_ + 1) % sinks_.size()];
        if (staying)
            choices.push_back(staying->name());
        if (moveStreamsOf(target.innerPid(), pick(choices), milliseconds(2000)))
            ++counts_.moves;
    }

    void toggleSink(std::size_t which)
    {
        std::optional<NullSink>& sink = sinks_[which];
        if (sink) {
            sink.reset();
            return;
        }
        sink.emplace(which == 0 ? "churn-mono" : "churn-surround", which == 0 ? "MONO" : "FL FR FC LFE RL RR");
        ++counts_.sinks;
    }

    void toggleChain()
    {
        if (chain_) {
            chain_.reset();
            return;
        }
        chain_.emplace(kChainSink, kSessionSink);
        ++counts_.chains;
    }

    // A tone of any kind on any sink there is, the chain's too; it may outlive its sink.
    void startPasser()
    {
        const PlayerKind kind = kKinds[pick(kKinds.size())];
        passers_.push_back(
            std::make_unique<Player>(toneFile(kPasserTone, kToneAmplitude, kPasserLength), playing(kind, pick(sinkNames()))));
        ++counts_.players;
    }

    void movePasser()
    {
        if (passers_.empty())
            return;
        const long passer = passers_.back()->innerPid();
        if (passer != 0 && moveStreamsOf(passer, pick(sinkNames()), milliseconds(1000)))
            ++counts_.moves;
    }

    std::vector<std::string> sinkNames() const
    {
        std::vector<std::string> names{kSessionSink};
        for (const std::optional<NullSink>& sink : sinks_) {
            if (sink && sink->created())
                names.push_back(sink->name());
        }
        if (chain_ && chain_->ready())
            names.push_back(chain_->sinkName());
        return names;
    }

    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }
    std::string pick(const std::vector<std::string>& names) { return names[pick(names.size())]; }

    std::minstd_rand random_{20240613};
    int round_ = 0;
    Counts counts_;
    std::array<std::optional<NullSink>, 2> sinks_;
    std::optional<LoopbackChain> chain_;
    std::vector<std::unique_ptr<Player>> passers_;
};

TEST(Churn, EveryRunEndsCleanAndTheDaemonKeepsNothingOfOurs)
{
    Desktop desktop;
    const Clock::time_point start = Clock::now();
    // Up to the first round that fails: later ones would mostly repeat its failure.
    for (int round = 0; !HasFailure() && (round < kLeastRounds || Clock::now() - start < kChurnLength); ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + (round % 2 == 0 ? ", included target" : ", excluded target"));
        desktop.round(round);
    }
    desktop.clear();

    const Counts& counts = desktop.counts();
    RecordProperty("starts", counts.starts);
    RecordProperty("moves", counts.moves);
    RecordProperty("chains", counts.chains);
    RecordProperty("players", counts.players);
    RecordProperty("sinks", counts.sinks);
    const std::vector<std::string> leftovers = leftoversOfTheTool();
    EXPECT_TRUE(leftovers.empty()) << joined(leftovers);
    EXPECT_EQ(runInSession("pw-cli", {"info", "0"}).status, 0) << "the daemon does not answer";
    expectSessionAlive();
}

} // namespace
} // namespace sonwick::test
