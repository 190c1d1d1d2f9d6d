// Whether a stream is captured, for each shape its owner can take, in both modes: an include
// capture takes only what the tree surely played, an exclude capture leaves out whatever the
// tree may have played.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/pipewire/capture_policy.h"

namespace sonwick::platform::pipewire {
namespace {

// Processes known only by their parent links.
class ParentTable final : public ProcessTable {
public:
    // Each entry maps a pid to its parent's pid.
    explicit ParentTable(std::map<std::uint32_t, std::uint32_t> parents) : parents_(std::move(parents)) {}

    // An unknown pid yields nullopt. This is how kGone plays a process that has ended.
    std::optional<ProcessFacts> process(std::uint32_t pid) const override
    {
        const auto found = parents_.find(pid);
        if (found == parents_.end())
            return std::nullopt;
        // Every known process gets the same facts apart from its own pid and parent.
        return ProcessFacts{pid, found->second, {pid}, "program", false, ""};
    }

    // No process is ever found this way, so the policy can only use the parent links.
    std::vector<ProcessFacts> processesSeeingThemselvesAs(std::uint32_t) const override { return {}; }

private:
    std::map<std::uint32_t, std::uint32_t> parents_;
};

constexpr std::uint32_t kTarget = 100;   // the shell the capture names
constexpr std::uint32_t kGame = 200;     // its child
constexpr std::uint32_t kHelper = 201;   // its grandchild
constexpr std::uint32_t kTreeRelay = 150; // a sound server started from the target's tree
constexpr std::uint32_t kBrowser = 300;
constexpr std::uint32_t kRadio = 301;
constexpr std::uint32_t kPulseServer = 1500;
constexpr std::uint32_t kGone = 999;

// The target's tree is 100 with its descendants 200, 201 and 150; 300, 301 and 1500 hang from 1
// and lie outside it.
const ParentTable kProcesses({{1, 0},
                              {kTarget, 1},
                              {kGame, kTarget},
                              {kHelper, kGame},
                              {kTreeRelay, kTarget},
                              {kBrowser, 1},
                              {kRadio, 1},
                              {kPulseServer, 1}});

struct PolicyCase {
    const char* name;
    StreamFacts stream;
    bool capturedByInclude;
    bool capturedByExclude;
};

void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }

// Candidates are the pids the stream may belong to; relayingProcess is the process that passed the
// stream on, if any. The stream is not marked as a relay.
StreamFacts playedBy(std::vector<std::uint32_t> candidates, std::optional<std::uint32_t> relayingProcess = std::nullopt)
{
    return StreamFacts{StreamOwner{std::move(candidates), relayingProcess}, false};
}

StreamFacts relayOf(StreamFacts stream)
{
    stream.relay = true;
    return stream;
}

class CapturePolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(CapturePolicy, CapturesByModeAndOwner)
{
    const PolicyCase& c = GetParam();
    // Every row is judged twice against the same target, first with include (true) and then with
    // exclude (false).
    EXPECT_EQ(isCaptured(LoopbackTarget{kTarget, true}, c.stream, kProcesses), c.capturedByInclude) << "include";
    EXPECT_EQ(isCaptured(LoopbackTarget{kTarget, false}, c.stream, kProcesses), c.capturedByExclude) << "exclude";
}

// Example: in AmbiguousWithOneInTheTree, kGame is in the tree and kBrowser is not, so include
// cannot be sure and exclude cannot rule it out. Neither captures it. Relay streams are captured
// in neither mode.
const PolicyCase kPolicyCases[] = {
    {"TiedToTheTargetItself", playedBy({kTarget}), true, false},
    {"TiedToADescendant", playedBy({kHelper}), true, false},
    {"TiedOutsideTheTree", playedBy({kBrowser}), false, true},
    {"TiedToAGoneProcess", playedBy({kGone}), false, true},
    {"AmbiguousWithOneInTheTree", playedBy({kGame, kBrowser}), false, false},
    {"AmbiguousWithAllInTheTree", playedBy({kGame, kHelper}), false, false},
    {"AmbiguousWithNoneInTheTree", playedBy({kBrowser, kRadio}), false, true},
    {"NoCandidates", playedBy({}), false, true},
    {"RelayedByTheDesktopServer", playedBy({kGame}, kPulseServer), true, false},
    {"RelayedFromOutsideByTheDesktopServer", playedBy({kBrowser}, kPulseServer), false, true},
    {"RelayedByAServerInTheTree", playedBy({kBrowser}, kTreeRelay), false, false},
    {"NoCandidatesRelayedByAServerInTheTree", playedBy({}, kTreeRelay), false, false},
    {"RelayStreamOfTheTree", relayOf(playedBy({kGame})), false, false},
    {"RelayStreamOutsideTheTree", relayOf(playedBy({kBrowser})), false, false},
};

// Each instance takes its row's name, which must be a valid gtest name.
INSTANTIATE_TEST_SUITE_P(Table, CapturePolicy, ::testing::ValuesIn(kPolicyCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace sonwick::platform::pipewire
