// Which process owns a stream, from its client's properties and what /proc shows: a table of
// the clients a desktop's graph holds, host and sandboxed, native and through the PulseAudio
// server, with the small pids that a sandbox shares with the host's own processes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/pipewire/stream_owner.h"

namespace sonwick::platform::pipewire {
namespace {

// Serves ProcessFacts from a fixed list in place of /proc. Lookups scan the list in order, so
// entries must not repeat a pid.
class FakeProcessTable final : public ProcessTable {
public:
    explicit FakeProcessTable(std::vector<ProcessFacts> processes) : processes_(std::move(processes)) {}

    // Returns the first entry with this host pid, or nullopt when no entry has it.
    std::optional<ProcessFacts> process(std::uint32_t pid) const override
    {
        for (const ProcessFacts& facts : processes_) {
            if (facts.pid == pid)
                return facts;
        }
        return std::nullopt;
    }

    // Returns, in list order, every entry whose innermost pid equals innerPid. A host process
    // matches with its own pid, because its namespace chain holds only that pid.
    std::vector<ProcessFacts> processesSeeingThemselvesAs(std::uint32_t innerPid) const override
    {
        std::vector<ProcessFacts> matches;
        for (const ProcessFacts& facts : processes_) {
            if (facts.innermostPid() == innerPid)
                matches.push_back(facts);
        }
        return matches;
    }

private:
    std::vector<ProcessFacts> processes_;
};

// The pid reported as the socket peer of every client that pulseClient builds.
constexpr std::uint32_t kPulseServer = 1500;

// A process outside any nested pid namespace, so its chain is just {pid}. Its boolean is false,
// where kKthreadd sets it true, and its app id is empty.
ProcessFacts hostProcess(std::uint32_t pid, std::optional<std::string> executable)
{
    return ProcessFacts{pid, 1, {pid}, std::move(executable), false, ""};
}

// A process in a pid namespace of its own, where it sees itself as innerPid.
ProcessFacts sandboxed(std::uint32_t pid, std::uint32_t innerPid, std::string executable, std::string appId = "")
{
    return ProcessFacts{pid, 1, {pid, innerPid}, std::move(executable), false, std::move(appId)};
}

// Resetting the app id models one that could not be read. This differs from "", which means the
// process has none.
ProcessFacts unreadableAppId(ProcessFacts facts)
{
    facts.flatpakAppId.reset();
    return facts;
}

// The host's pid 2: a kernel thread, with no executable to read.
const ProcessFacts kKthreadd{2, 0, {2}, std::nullopt, true, ""};
// The host's pid 1, present in most rows so that a claimed pid of 1 has a host process to rule
// out.
const ProcessFacts kSystemd = hostProcess(1, "systemd");

// The leading fields are the socket peer's pid and the pid the client claims for itself. The last
// two fields stay empty for native clients.
ClientFacts nativeClient(std::optional<std::uint32_t> securityPid, std::optional<std::uint32_t> claimedPid,
                         std::string api = "")
{
    return ClientFacts{securityPid, claimedPid, std::move(api), "", ""};
}

// The peer is always kPulseServer and the api is "pipewire-pulse". Only the claim, the binary and
// the portal app id vary.
ClientFacts pulseClient(std::optional<std::uint32_t> claimedPid, std::string binary, std::string portalAppId = "")
{
    return ClientFacts{kPulseServer, claimedPid, "pipewire-pulse", std::move(binary), std::move(portalAppId)};
}

// candidates is the expected list of owning pids, in order. relayingProcess is nullopt for native
// clients. peerPids defaults to peer pids taken from our own /proc.
struct OwnerCase {
    const char* name;
    std::vector<ProcessFacts> processes;
    ClientFacts client;
    std::vector<std::uint32_t> candidates;
    std::optional<std::uint32_t> relayingProcess;
    PeerPids peerPids = PeerPids::ours;
};

void PrintTo(const OwnerCase& c, std::ostream* out) { *out << c.name; }

class StreamOwnerTable : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(StreamOwnerTable, NamesTheProcessesThatMayHavePlayedIt)
{
    const OwnerCase& c = GetParam();
    // The fake table is built per case, so the rows share no state.
    const StreamOwner owner = ownerOf(c.client, FakeProcessTable(c.processes), c.peerPids);
    EXPECT_EQ(owner.candidates, c.candidates);
    EXPECT_EQ(owner.relayingProcess, c.relayingProcess);
}

// Some rows rely on details of the fake table. In UnreadableExecutableStaysCandidate, pid 3000 has
// no executable and stays a candidate, while 4600 is ruled out because "mpv" is not "pacat". In
// UnreadableAppIdStaysCandidate, 4514's app id differs from the claimed one, while 5120's
// unreadable id keeps it. TwoSandboxesAlike lists 6001 first yet expects {4514, 6001}.
const OwnerCase kOwnerCases[] = {
    // Native clients: the socket's peer is the program, whatever it says of itself.
    {"NativeClientIsItsSocketPeerWhateverItClaims",
     {kSystemd, hostProcess(3000, "pw-play"), hostProcess(4242, "firefox")},
     nativeClient(3000, 4242),
     {3000},
     std::nullopt},
    {"NativeClientInASandboxIsItsHostPid",
     {kSystemd, sandboxed(4514, 1, "pw-play")},
     nativeClient(4514, 1),
     {4514},
     std::nullopt},
    {"JackClientIsItsSocketPeer", {kSystemd, hostProcess(3100, "ardour")}, nativeClient(3100, 77, "jack"), {3100},
     std::nullopt},
    {"NativeClientWithoutPeerFallsBackToItsClaim",
     {kSystemd, hostProcess(3000, "pw-play"), sandboxed(4514, 3000, "pw-play")},
     nativeClient(std::nullopt, 3000),
     {3000, 4514},
     std::nullopt},

    // Clients of the PulseAudio server: the server relays, the claim names the program.
    {"PulseClientOnTheHost",
     {kSystemd, hostProcess(kPulseServer, "pipewire-pulse"), hostProcess(3000, "pacat")},
     pulseClient(3000, "pacat"),
     {3000},
     kPulseServer},
    {"PulseClientWithoutBinaryTakesItsClaim",
     {kSystemd, hostProcess(3000, "mpv")},
     pulseClient(3000, ""),
     {3000},
     kPulseServer},
    {"SandboxedPulseClientIsNeverKthreadd",
     {kSystemd, kKthreadd, sandboxed(4514, 2, "pacat")},
     pulseClient(2, "pacat"),
     {4514},
     kPulseServer},
    {"SandboxedPulseClientWithoutBinaryIsNeverKthreadd",
     {kSystemd, kKthreadd, sandboxed(4514, 2, "pacat")},
     pulseClient(2, ""),
     {4514},
     kPulseServer},
    {"TwoSandboxesAlikeStayBothCandidatesInPidOrder",
     {kKthreadd, sandboxed(6001, 2, "pacat"), sandboxed(4514, 2, "pacat")},
     pulseClient(2, "pacat"),
     {4514, 6001},
     kPulseServer},
    {"SameInnerPidPacatIsTiedToItsOwnSandbox",
     {kKthreadd, sandboxed(4514, 2, "pacat"), sandboxed(5120, 2, "firefox-bin")},
     pulseClient(2, "pacat"),
     {4514},
     kPulseServer},
    {"SameInnerPidFirefoxIsTiedToItsOwnSandbox",
     {kKthreadd, sandboxed(4514, 2, "pacat"), sandboxed(5120, 2, "firefox-bin")},
     pulseClient(2, "firefox-bin"),
     {5120},
     kPulseServer},
    {"UnrelatedHostProcessOfTheClaimedPidIsRuledOut",
     {kSystemd, hostProcess(812, "NetworkManager"), sandboxed(4514, 812, "pacat")},
     pulseClient(812, "pacat"),
     {4514},
     kPulseServer},
    {"UnrelatedHostProcessAloneIsNotTied",
     {kSystemd, hostProcess(812, "NetworkManager")},
     pulseClient(812, "pacat"),
     {},
     kPulseServer},
    {"UnreadableExecutableStaysCandidate",
     {kSystemd, hostProcess(3000, std::nullopt), sandboxed(4514, 3000, "pacat"), sandboxed(4600, 3000, "mpv")},
     pulseClient(3000, "pacat"),
     {3000, 4514},
     kPulseServer},
    {"PortalAppIdTellsSandboxesAndHostApart",
     {hostProcess(812, "pacat"), sandboxed(4514, 812, "pacat", "org.example.Player"),
      sandboxed(5120, 812, "pacat", "org.example.Radio")},
     pulseClient(812, "pacat", "org.example.Radio"),
     {5120},
     kPulseServer},
    {"UnreadableAppIdStaysCandidate",
     {sandboxed(4514, 2, "pacat", "org.example.Player"), unreadableAppId(sandboxed(5120, 2, "pacat"))},
     pulseClient(2, "pacat", "org.example.Radio"),
     {5120},
     kPulseServer},
    {"NoClaimedPidNoCandidates",
     {kSystemd, hostProcess(kPulseServer, "pipewire-pulse")},
     pulseClient(std::nullopt, "pacat"),
     {},
     kPulseServer},
    {"ClaimedPidNobodyHasNoCandidates", {kSystemd}, pulseClient(4242, "pacat"), {}, kPulseServer},

    // The tool in a sandbox of its own: the daemon's peer pids are the host's, not the pids of
    // the /proc the tool reads, where a process of the same number is a stranger.
    {"InASandboxANativeClientIsTakenAtItsClaim",
     {hostProcess(1, "sh"), hostProcess(5, "pw-play")},
     nativeClient(4514, 5),
     {5},
     std::nullopt,
     PeerPids::foreign},
    {"InASandboxAPeerPidOfTheSameNumberIsAStranger",
     {hostProcess(1, "sh"), hostProcess(7, "sleep")},
     nativeClient(7, 30),
     {},
     std::nullopt,
     PeerPids::foreign},
    {"InASandboxThePulseServerIsNoProcessOfOurs",
     {hostProcess(1, "sh"), hostProcess(5, "pacat")},
     pulseClient(5, "pacat"),
     {5},
     std::nullopt,
     PeerPids::foreign},
};

// ValuesIn takes the array as written, so the row order here is the order in which gtest runs and
// names the cases.
INSTANTIATE_TEST_SUITE_P(Table, StreamOwnerTable, ::testing::ValuesIn(kOwnerCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace sonwick::platform::pipewire
