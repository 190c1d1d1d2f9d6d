// The audio server restarted under a running capture, as a user restarts a stuck desktop's
// sound or as a crashed daemon is brought back: the daemon, its session manager and its
// PulseAudio server go, and come again a moment later at the same places. The tool writes
// silence meanwhile, and then the target's sound again, from its new players in the new daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>

#include "child_process.h"
#include "desktop_graph.h"
#include "heard.h"
#include "pipewire_session.h"
#include "tone_analysis.h"
#include "tool_run.h"

namespace sonwick::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr int kToneBefore = 440;
constexpr int kToneAfter = 660;
// Long enough that a player only ends when its daemon goes.
constexpr double kToneSeconds = 60;

// Bounds that only keep a test from hanging.
constexpr milliseconds kSoundBound{10000};
constexpr milliseconds kFollowStep{20};
// The tone is looked for in windows of 20 ms: short, for the time it came back, and still
// many periods of either tone.
constexpr std::size_t kDetectFrames = kRate / 50;
constexpr double kDetectAmplitude = 0.25;
// What the tool wrote around a break may hold the end of the sound before it, or the silence
// of the link being made after it.
constexpr double kMarginSeconds = 0.5;

// A shell that plays a tone, and whenever its player ends plays another, as an app that plays
// on does: after a restart its next player comes up on the new daemon. Ended, with its player,
// when the object goes.
class ReplayingShell {
public:
    ReplayingShell(const std::string& firstFile, const std::string& nextFile)
    {
        ChildOptions options;
        options.arguments = {"-c", kScript, "replaying", firstFile, nextFile, kSessionSink};
        options.environment = sessionEnvironment();
        shell_ = ChildProcess::start(programPath("sh"), options);
    }
    ~ReplayingShell()
    {
        if (shell_ == nullptr)
            return;
        ::kill(static_cast<pid_t>(shell_->pid()), SIGTERM);
        shell_->wait(milliseconds(5000));
    }
    ReplayingShell(const ReplayingShell&) = delete;
    ReplayingShell& operator=(const ReplayingShell&) = delete;

    bool started() const { return shell_ != nullptr; }
    long pid() const { return shell_->pid(); }

private:
    // A player that cannot reach a daemon ends at once: the pause keeps the retries calm.
    static constexpr const char* kScript = "file=$1; trap 'kill $player 2>/dev/null; exit 0' TERM; "
                                           "while :; do pw-play --target \"$3\" \"$file\" & player=$!; "
                                           "wait \"$player\"; file=$2; sleep 0.1; done";
    std::unique_ptr<ChildProcess> shell_;
};

// The tool's output as it arrives, with the time each piece arrived.
class FollowedCapture {
public:
    explicit FollowedCapture(long target) : capture_("--include-pid", target) {}

    bool started() const { return capture_.started(); }
    long pid() const { return capture_.pid(); }
    std::size_t bytes() const { return capture_.output().size(); }

    // Takes what arrives for that long.
    void follow(milliseconds length)
    {
        const Clock::time_point end = Clock::now() + length;
        while (Clock::now() < end)
            step();
    }

    // Takes what arrives until the tone is heard at or after the byte from, or the bound has
    // passed. When it was heard: the time its first window arrived.
    std::optional<Clock::time_point> followUntilHeard(int frequency, std::size_t from, milliseconds bound)
    {
        const Clock::time_point end = Clock::now() + bound;
        std::size_t looked = from / kBlockBytes * kBlockBytes;
        for (;;) {
            const std::string& output = capture_.output();
            for (; looked + kDetectFrames * 8 <= output.size(); looked += kDetectFrames * 8) {
                if (sounds(output.substr(looked, kDetectFrames * 8), frequency))
                    return arrivalOf(looked + kDetectFrames * 8);
            }
            if (Clock::now() >= end)
                return std::nullopt;
            step();
        }
    }

    std::string between(std::size_t from, std::size_t to) const
    {
        const std::string& output = capture_.output();
        from = std::min(from, output.size()) / kBlockBytes * kBlockBytes;
        to = std::min(to, output.size()) / kBlockBytes * kBlockBytes;
        return from < to ? output.substr(from, to - from) : std::string();
    }

    ToolRun stop() { return capture_.stop(); }

private:
    struct Arrival {
        Clock::time_point when;
        std::size_t end;
    };

    void step()
    {
        if (!capture_.takeArrived().empty())
            arrivals_.push_back(Arrival{Clock::now(), capture_.output().size()});
        std::this_thread::sleep_for(kFollowStep);
    }

    Clock::time_point arrivalOf(std::size_t end) const
    {
        for (const Arrival& arrival : arrivals_) {
            if (arrival.end >= end)
                return arrival.when;
        }
        return Clock::now();
    }

    static bool sounds(const std::string& bytes, int frequency)
    {
        const StereoSamples samples = samplesOf(bytes);
        return amplitudeAt(samples.left, 0, samples.frames(), frequency) > kDetectAmplitude &&
               amplitudeAt(samples.right, 0, samples.frames(), frequency) > kDetectAmplitude;
    }

    Capture capture_;
    std::vector<Arrival> arrivals_;
};

std::size_t seconds(double length) { return bytesFor(length); }

double secondsSince(Clock::time_point from, Clock::time_point to) { return duration<double>(to - from).count(); }

// What a test found of the tool's return to a new daemon.
struct Reconnection {
    std::size_t breakAt = 0;     // the output's length once the server had stopped
    std::size_t soundAt = 0;     // its length when the new sound was heard
    double fromServerStart = 0;  // seconds from starting the server to hearing the sound
    double fromSessionReady = 0; // from the server's having set the session up again
};

// Every test leaves the session's audio server running, as the other tests of the run need it.
class AudioServerRestart : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (!sessionProcessRuns("pipewire"))
            startAudioServer();
    }

    // The tool captures a shell that plays kToneBefore, then kToneAfter for every later player.
    void startCapture()
    {
        shell_ = std::make_unique<ReplayingShell>(toneFile(kToneBefore, kToneAmplitude, kToneSeconds),
                                                  toneFile(kToneAfter, kToneAmplitude, kToneSeconds));
        ASSERT_TRUE(shell_->started());
        tool_ = std::make_unique<FollowedCapture>(shell_->pid());
        ASSERT_TRUE(tool_->started());
        ASSERT_TRUE(tool_->followUntilHeard(kToneBefore, 0, kSoundBound)) << "the first player was never heard";
        tool_->follow(milliseconds(1000));
    }

    // Stops the audio server for that long, starts it again, and waits for the target's sound.
    std::optional<Reconnection> restart(milliseconds away)
    {
        Reconnection found;
        if (!stopAudioServer())
            return std::nullopt;
        found.breakAt = tool_->bytes();
        tool_->follow(away);
        // By now whatever the old daemon played has arrived.
        const std::size_t startedAt = tool_->bytes();
        const Clock::time_point serverStart = Clock::now();
        if (!startAudioServer())
            return std::nullopt;
        const Clock::time_point ready = Clock::now();
        const std::optional<Clock::time_point> heard = tool_->followUntilHeard(kToneAfter, startedAt, kSoundBound);
        EXPECT_TRUE(heard) << "the target's sound did not come back";
        if (!heard)
            return std::nullopt;
        found.soundAt = tool_->bytes();
        found.fromServerStart = secondsSince(serverStart, *heard);
        found.fromSessionReady = secondsSince(ready, *heard);
        std::printf("sound back %.2f s after the server was started, %.2f s after the session was ready\n",
                    found.fromServerStart, found.fromSessionReady);
        return found;
    }

    std::unique_ptr<ReplayingShell> shell_;
    std::unique_ptr<FollowedCapture> tool_;
};

// Before the first break the first tone plays; after each, only the new players' tone, at its
// level: nothing of the old daemon's sound comes back after the silence of the break.
void expectOnlyNewSoundAfter(const FollowedCapture& tool, std::size_t breakAt, std::size_t end)
{
    const StereoSamples after = samplesOf(tool.between(breakAt + seconds(kMarginSeconds), end));
    expectHeard(after, kToneAfter);
    expectUnheard(after, kToneBefore);
}

struct RestartCase {
    const char* name;
    int restarts;
    milliseconds away;
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class RestartsInARow : public AudioServerRestart, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartsInARow, TheTargetIsHeardAgainAfterEach)
{
    startCapture();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Reconnection> found;
    for (int round = 0; round < GetParam().restarts; ++round) {
        const std::optional<Reconnection> reconnection = restart(GetParam().away);
        ASSERT_TRUE(reconnection) << "restart " << round + 1;
        tool_->follow(milliseconds(1500));
        found.push_back(*reconnection);
    }
    const std::size_t end = tool_->bytes();
    const ToolRun run = tool_->stop();
    expectCleanEnd(run);

    expectHeard(samplesOf(tool_->between(0, found.front().breakAt)), kToneBefore);
    for (std::size_t index = 0; index < found.size(); ++index) {
        const std::size_t next = index + 1 < found.size() ? found[index + 1].breakAt : end;
        expectOnlyNewSoundAfter(*tool_, found[index].breakAt, next);
    }
    // While the server was away, the tool wrote silence, as it does while nothing plays.
    const std::size_t awayBytes = found.front().soundAt - found.front().breakAt;
    EXPECT_GE(awayBytes, seconds(duration<double>(GetParam().away).count() / 2)) << "too little output while away";

    const std::vector<std::string> leftovers = leftoversAfterAWhile();
    EXPECT_TRUE(leftovers.empty()) << "after the tool ended: " << joined(leftovers);
}

INSTANTIATE_TEST_SUITE_P(Table, RestartsInARow,
                         ::testing::Values(RestartCase{"Once", 1, milliseconds(1000)},
                                           RestartCase{"ThreeTimes", 3, milliseconds(1000)},
                                           RestartCase{"AwayTenSeconds", 1, milliseconds(10000)}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(AudioServerRestart, ClosingTheInputWhileTheServerIsAwayEndsTheTool)
{
    startCapture();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(stopAudioServer());
    // Long enough for the tool to have seen the break and be trying to reconnect.
    tool_->follow(milliseconds(1500));
    const ToolRun run = tool_->stop();
    expectCleanEnd(run);
    EXPECT_TRUE(startAudioServer());
}

// The tool's threads and open descriptors, from /proc.
struct Holdings {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
};

std::size_t entriesOf(const std::string& folder)
{
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        ++count;
    return count;
}

Holdings holdingsOf(long pid)
{
    const std::string process = "/proc/" + std::to_string(pid);
    return Holdings{entriesOf(process + "/task"), entriesOf(process + "/fd")};
}

TEST_F(AudioServerRestart, TwentyRestartsLeaveTheToolHoldingWhatItHeld)
{
    constexpr int kRestarts = 20;
    startCapture();
    ASSERT_FALSE(HasFatalFailure());
    const Holdings before = holdingsOf(tool_->pid());
    for (int round = 0; round < kRestarts; ++round) {
        const std::optional<Reconnection> reconnection = restart(milliseconds(200));
        ASSERT_TRUE(reconnection) << "restart " << round + 1;
    }
    // A moment for the last reconnection's leftovers, if there were any, to settle.
    tool_->follow(milliseconds(500));
    const Holdings after = holdingsOf(tool_->pid());
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.descriptors, before.descriptors);
    const ToolRun run = tool_->stop();
    expectCleanEnd(run);
}

} // namespace
} // namespace sonwick::test
