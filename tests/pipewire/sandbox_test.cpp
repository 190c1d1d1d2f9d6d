// Apps in sandboxes of their own pid namespace, as Flatpak and other sandboxes run them: the pid
// that such an app puts on its stream is the one it has inside, which on the host may name
// nothing, another sandbox's app, or an unrelated process.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "desktop_graph.h"
#include "heard.h"
#include "host_processes.h"
#include "pipewire_session.h"
#include "tone_analysis.h"
#include "tool_run.h"

namespace sonwick::test {
namespace {

constexpr int kSandboxTone = 440;
constexpr int kOtherSandboxTone = 1000;
constexpr int kHostTone = 700;
constexpr double kSeconds = 2;

// unshare makes a pid namespace only for root; CI runs as root.
class Sandboxes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "sandboxes need root (unshare --pid)";
    }
};

PlayerOptions onHost(PlayerKind kind)
{
    PlayerOptions options;
    options.kind = kind;
    return options;
}

PlayerOptions sandboxed(PlayerKind kind, const std::string& program = "", long innerPid = 0)
{
    PlayerOptions options;
    options.kind = kind;
    options.sandboxed = true;
    options.program = program;
    options.innerPid = innerPid;
    return options;
}

// The player runs in a pid namespace below the host's, and plays.
void expectPlaysInASandbox(const Player& player)
{
    ASSERT_TRUE(player.started());
    ASSERT_NE(player.playerPid(), 0) << "the sandboxed player did not start";
    ASSERT_EQ(namespacePids(player.playerPid()).size(), 2u) << "the player is not in a pid namespace of its own";
    ASSERT_TRUE(waitForStreamOf(player.innerPid())) << "the sandboxed player never played";
}

struct OneSandboxCase {
    PlayerKind kind;
    bool include;
};

std::string nameOf(const OneSandboxCase& c)
{
    return std::string(kindName(c.kind)) + (c.include ? "Included" : "Excluded");
}
void PrintTo(const OneSandboxCase& c, std::ostream* out) { *out << nameOf(c); }

class OneSandbox : public Sandboxes, public ::testing::WithParamInterface<OneSandboxCase> {};

// A sandboxed app beside a plain one on the host, the sandbox named by its host root.
TEST_P(OneSandbox, IsCapturedAsItsTree)
{
    const Player inside(toneFile(kSandboxTone, kToneAmplitude, 8), sandboxed(GetParam().kind));
    ASSERT_NO_FATAL_FAILURE(expectPlaysInASandbox(inside));
    const Player host(toneFile(kHostTone, kToneAmplitude, 8), onHost(PlayerKind::native));
    ASSERT_TRUE(host.started() && waitForStreamOf(host.innerPid()));

    const ToolRun run = captureFor(GetParam().include ? "--include-pid" : "--exclude-pid", inside.pid(), kSeconds);
    expectCleanEnd(run);
    const StereoSamples samples = samplesOf(run.output);
    expectHeard(samples, GetParam().include ? kSandboxTone : kHostTone);
    expectUnheard(samples, GetParam().include ? kHostTone : kSandboxTone);
}

INSTANTIATE_TEST_SUITE_P(Table, OneSandbox,
                         ::testing::Values(OneSandboxCase{PlayerKind::pulse, true},
                                           OneSandboxCase{PlayerKind::pulse, false},
                                           OneSandboxCase{PlayerKind::native, true},
                                           OneSandboxCase{PlayerKind::native, false}),
                         [](const auto& param) { return nameOf(param.param); });

// A renamed copy of paplay's program (pacat), in a folder removed with the object. libpulse
// names an app's binary by its executable's name, so this is another app to the graph.
class RenamedPlayer {
public:
    RenamedPlayer()
    {
        char folder[] = "/tmp/sonwick-otherplay.XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            return;
        folder_ = folder;
        const std::filesystem::path copy = folder_ / "otherplay";
        std::error_code error;
        std::filesystem::copy_file(programPath("pacat"), copy, error);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all, error);
        if (!error)
            path_ = copy.string();
    }
    ~RenamedPlayer()
    {
        std::error_code error;
        if (!folder_.empty())
            std::filesystem::remove_all(folder_, error);
    }
    RenamedPlayer(const RenamedPlayer&) = delete;
    RenamedPlayer& operator=(const RenamedPlayer&) = delete;

    const std::string& path() const { return path_; }

private:
    std::filesystem::path folder_;
    std::string path_;
};

struct TwinCase {
    const char* name;
    bool sameBinary;
    bool include;
    bool second; // the target is the second sandbox, not the first
    std::vector<int> heard;
    std::vector<int> unheard;
};

void PrintTo(const TwinCase& c, std::ostream* out) { *out << c.name; }

class TwinSandboxes : public Sandboxes, public ::testing::WithParamInterface<TwinCase> {};

// Two sandboxes whose players have the same pid inside (2), playing 440 and 1000 Hz, and a
// plain player on the host playing 700 Hz. Only what tells the sandboxes' streams apart may
// decide: another binary does; when nothing does, neither stream may be taken for the
// target's, and in an exclusion both are left out, since either may be the excluded one.
TEST_P(TwinSandboxes, AreToldApartOnlyByWhatDiffers)
{
    const RenamedPlayer renamed;
    ASSERT_FALSE(renamed.path().empty()) << "could not copy pacat";
    const Player first(toneFile(kSandboxTone, kToneAmplitude, 8), sandboxed(PlayerKind::pulse));
    const Player second(toneFile(kOtherSandboxTone, kToneAmplitude, 8),
                        sandboxed(PlayerKind::pulse, GetParam().sameBinary ? "" : renamed.path()));
    ASSERT_NO_FATAL_FAILURE(expectPlaysInASandbox(first));
    ASSERT_NO_FATAL_FAILURE(expectPlaysInASandbox(second));
    ASSERT_EQ(first.innerPid(), second.innerPid()) << "the sandboxes' players have different pids inside";
    const Player host(toneFile(kHostTone, kToneAmplitude, 8), onHost(PlayerKind::native));
    ASSERT_TRUE(host.started() && waitForStreamOf(host.innerPid()));

    const Player& target = GetParam().second ? second : first;
    const ToolRun run = captureFor(GetParam().include ? "--include-pid" : "--exclude-pid", target.pid(), kSeconds);
    expectCleanEnd(run);
    const StereoSamples samples = samplesOf(run.output);
    if (GetParam().heard.empty())
        expectSilence(samples);
    for (const int tone : GetParam().heard)
        expectHeard(samples, tone);
    for (const int tone : GetParam().unheard)
        expectUnheard(samples, tone);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwinSandboxes,
    ::testing::Values(
        TwinCase{"OtherBinaryFirstIncluded", false, true, false, {kSandboxTone}, {kOtherSandboxTone, kHostTone}},
        TwinCase{"OtherBinarySecondIncluded", false, true, true, {kOtherSandboxTone}, {kSandboxTone, kHostTone}},
        TwinCase{"SameBinaryFirstIncluded", true, true, false, {}, {kSandboxTone, kOtherSandboxTone, kHostTone}},
        TwinCase{"SameBinarySecondIncluded", true, true, true, {}, {kSandboxTone, kOtherSandboxTone, kHostTone}},
        TwinCase{"SameBinaryFirstExcluded", true, false, false, {kHostTone}, {kSandboxTone, kOtherSandboxTone}},
        TwinCase{"SameBinarySecondExcluded", true, false, true, {kHostTone}, {kSandboxTone, kOtherSandboxTone}}),
    [](const auto& param) { return std::string(param.param.name); });

enum class Named { hostProcess, sandbox };

struct BorrowedPidCase {
    const char* name;
    const char* option;
    Named target;
    bool heard;
};

void PrintTo(const BorrowedPidCase& c, std::ostream* out) { *out << c.name; }

class BorrowedPid : public Sandboxes, public ::testing::WithParamInterface<BorrowedPidCase> {};

// A sandboxed PulseAudio app whose pid inside is also the pid of a live host process of
// another tree (a sleep): the stream names that pid, and still is not that process's.
TEST_P(BorrowedPid, NamesTheSandboxNotTheHostProcess)
{
    ChildOptions sleeping;
    sleeping.arguments = {"30"};
    const std::unique_ptr<ChildProcess> hostProcess = ChildProcess::start(programPath("sleep"), sleeping);
    ASSERT_NE(hostProcess, nullptr);
    const long borrowed = hostProcess->pid();
    const Player inside(toneFile(kSandboxTone, kToneAmplitude, 8), sandboxed(PlayerKind::pulse, "", borrowed));
    ASSERT_NO_FATAL_FAILURE(expectPlaysInASandbox(inside));
    ASSERT_EQ(inside.innerPid(), borrowed) << "the sandbox did not give its player the host process's pid";

    const long target = GetParam().target == Named::hostProcess ? borrowed : inside.pid();
    const ToolRun run = captureFor(GetParam().option, target, kSeconds);
    expectCleanEnd(run);
    const StereoSamples samples = samplesOf(run.output);
    if (GetParam().heard)
        expectHeard(samples, kSandboxTone);
    else
        expectSilence(samples);
}

INSTANTIATE_TEST_SUITE_P(Table, BorrowedPid,
                         ::testing::Values(BorrowedPidCase{"HostProcessIncluded", "--include-pid", Named::hostProcess, false},
                                           BorrowedPidCase{"HostProcessExcluded", "--exclude-pid", Named::hostProcess, true},
                                           BorrowedPidCase{"SandboxIncluded", "--include-pid", Named::sandbox, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// A caller in a sandbox may run the tool next to itself, in its own pid namespace, and name
// itself by the pid it has there. The tool then sees only the sandbox's /proc, where the
// daemon's peer pids name nothing or strangers.
struct CallerSandboxCase {
    PlayerKind kind;
    bool include;
};

std::string nameOf(const CallerSandboxCase& c)
{
    return std::string(kindName(c.kind)) + (c.include ? "Included" : "Excluded");
}
void PrintTo(const CallerSandboxCase& c, std::ostream* out) { *out << nameOf(c); }

class ToolInTheCallersSandbox : public Sandboxes, public ::testing::WithParamInterface<CallerSandboxCase> {};

// The sandbox's first process starts the caller's player, then becomes the tool, named after
// that player's pid inside; when the tool ends, the sandbox ends with it.
std::unique_ptr<ChildProcess> startToolInASandbox(PlayerKind kind, bool include, const std::string& file)
{
    ChildOptions options;
    options.arguments = {"--pid", "--fork", "--mount-proc", "sh", "-c",
                         "\"$1\" \"$2\" & player=$!; exec \"$3\" \"$4\" \"$player\"", "sandbox",
                         programPath(kind == PlayerKind::native ? "pw-play" : "paplay"), file, toolPath(),
                         include ? "--include-pid" : "--exclude-pid"};
    options.environment = sessionEnvironment();
    return ChildProcess::start(programPath("unshare"), options);
}

TEST_P(ToolInTheCallersSandbox, TakesThePidTheCallerSees)
{
    const Player host(toneFile(kHostTone, kToneAmplitude, 8), onHost(PlayerKind::native));
    ASSERT_TRUE(host.started() && waitForStreamOf(host.innerPid()));
    const std::unique_ptr<ChildProcess> tool =
        startToolInASandbox(GetParam().kind, GetParam().include, toneFile(kSandboxTone, kToneAmplitude, 8));
    ASSERT_NE(tool, nullptr);

    std::string output = tool->readOutput(bytesFor(3), milliseconds(15000));
    tool->closeInput();
    const std::optional<int> status = tool->wait(milliseconds(3000));
    output += tool->readAllOutput(milliseconds(1000));
    EXPECT_EQ(status, 0) << tool->errorOutput();
    EXPECT_EQ(tool->errorOutput(), "");
    ASSERT_GE(output.size(), bytesFor(2)) << tool->errorOutput();
    const StereoSamples samples = samplesOf(output);
    expectHeard(samples, GetParam().include ? kSandboxTone : kHostTone);
    expectUnheard(samples, GetParam().include ? kHostTone : kSandboxTone);
}

INSTANTIATE_TEST_SUITE_P(Table, ToolInTheCallersSandbox,
                         ::testing::Values(CallerSandboxCase{PlayerKind::pulse, true},
                                           CallerSandboxCase{PlayerKind::pulse, false},
                                           CallerSandboxCase{PlayerKind::native, true},
                                           CallerSandboxCase{PlayerKind::native, false}),
                         [](const auto& param) { return nameOf(param.param); });

} // namespace
} // namespace sonwick::test
