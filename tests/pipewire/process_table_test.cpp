// The process table as /proc gives it, read from the real system: this test, the kernel's
// threads, a zombie, a process that outlives its main thread, one whose binary is gone, one in
// a pid namespace of its own, and what a sandbox's root holds at /.flatpak-info.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "child_process.h"
#include "platform/linux/pipewire/process_table.h"

namespace sonwick::platform::pipewire {
namespace {

using namespace std::chrono_literals;
using test::ChildOptions;
using test::ChildProcess;

const auto kSelf = static_cast<std::uint32_t>(::getpid());
const auto kParent = static_cast<std::uint32_t>(::getppid());
// Above any pid the kernel hands out (pid_max is at most 2^22).
constexpr std::uint32_t kNoProcess = 0x7fffffff;
constexpr auto kStartBound = 10s;

// /proc read here by the test itself, not through the code it checks.
std::string procFile(std::uint32_t pid, const char* name)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The state letter of /proc/<pid>/stat, after the command's last closing parenthesis.
char stateOf(std::uint32_t pid)
{
    const std::string stat = procFile(pid, "stat");
    const std::size_t commandEnd = stat.rfind(')');
    return commandEnd == std::string::npos || commandEnd + 2 >= stat.size() ? '?' : stat[commandEnd + 2];
}

std::vector<std::uint32_t> childrenOf(std::uint32_t parent)
{
    std::vector<std::uint32_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string status = procFile(static_cast<std::uint32_t>(std::stoul(name)), "status");
        if (status.find("\nPPid:\t" + std::to_string(parent) + "\n") != std::string::npos)
            children.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
    return children;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void expectSameFacts(const ProcessFacts& actual, const ProcessFacts& expected)
{
    EXPECT_EQ(actual.pid, expected.pid);
    EXPECT_EQ(actual.parent, expected.parent);
    EXPECT_EQ(actual.namespacePids, expected.namespacePids);
    EXPECT_EQ(actual.executable, expected.executable);
    EXPECT_EQ(actual.kernelThread, expected.kernelThread);
    EXPECT_EQ(actual.flatpakAppId, expected.flatpakAppId);
}

std::optional<ProcessFacts> findPid(const std::vector<ProcessFacts>& processes, std::uint32_t pid)
{
    for (const ProcessFacts& facts : processes) {
        if (facts.pid == pid)
            return facts;
    }
    return std::nullopt;
}

// Ends the process inside the namespace before unshare, which reaps it and then ends by
// itself; killed the other way round, it would be left to an init that may not reap it.
struct NamespaceEnd {
    ChildProcess& unshare;
    std::uint32_t inner = 0;
    ~NamespaceEnd()
    {
        if (inner != 0)
            ::kill(static_cast<pid_t>(inner), SIGKILL);
        unshare.wait(kStartBound);
    }
};

TEST(ProcFileSystem, DescribesThisProcess)
{
    const std::optional<ProcessFacts> self = ProcFileSystem().process(kSelf);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, kSelf);
    EXPECT_EQ(self->parent, kParent);
    ASSERT_FALSE(self->namespacePids.empty());
    EXPECT_EQ(self->namespacePids.front(), kSelf);
    EXPECT_EQ(self->executable, "pipewire_parts_test");
    EXPECT_FALSE(self->kernelThread);
    EXPECT_EQ(self->flatpakAppId, "");
}

TEST(ProcFileSystem, FindsThisProcessByTheIdItSeesItselfBy)
{
    const ProcFileSystem table;
    const std::optional<ProcessFacts> self = table.process(kSelf);
    ASSERT_TRUE(self);
    const std::vector<ProcessFacts> matches = table.processesSeeingThemselvesAs(self->innermostPid());
    const std::optional<ProcessFacts> found = findPid(matches, kSelf);
    ASSERT_TRUE(found);
    expectSameFacts(*found, *self);
}

TEST(ProcFileSystem, KthreaddIsAKernelThreadWithoutExecutable)
{
    if (procFile(2, "stat").rfind("2 (kthreadd) ", 0) != 0)
        GTEST_SKIP() << "pid 2 is not kthreadd here (a pid namespace of its own?)";
    const ProcFileSystem table;
    const std::optional<ProcessFacts> kthreadd = table.process(2);
    ASSERT_TRUE(kthreadd);
    EXPECT_TRUE(kthreadd->kernelThread);
    EXPECT_EQ(kthreadd->executable, std::nullopt);
    EXPECT_EQ(kthreadd->parent, 0u);
    // The scan reports it as it is; telling it from a sandbox's pid 2 is the owner rules' job.
    const std::optional<ProcessFacts> found = findPid(table.processesSeeingThemselvesAs(2), 2);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->kernelThread);
}

// /proc/<tid> answers for a thread although the listing of /proc does not show it.
TEST(ProcFileSystem, AThreadIdIsNoProcess)
{
    std::atomic<pid_t> threadId{0};
    std::atomic<bool> done{false};
    std::thread thread([&] {
        threadId = ::gettid();
        while (!done)
            std::this_thread::sleep_for(5ms);
    });
    while (threadId == 0)
        std::this_thread::sleep_for(1ms);
    const auto tid = static_cast<std::uint32_t>(threadId.load());
    EXPECT_EQ(::access(("/proc/" + std::to_string(tid) + "/status").c_str(), R_OK), 0);
    const ProcFileSystem table;
    EXPECT_EQ(table.process(tid), std::nullopt);
    EXPECT_EQ(findPid(table.processesSeeingThemselvesAs(tid), tid), std::nullopt);
    done = true;
    thread.join();
}

TEST(ProcFileSystem, NoSuchProcess)
{
    const ProcFileSystem table;
    EXPECT_EQ(table.process(kNoProcess), std::nullopt);
    EXPECT_EQ(table.process(0), std::nullopt);
    EXPECT_TRUE(table.processesSeeingThemselvesAs(kNoProcess).empty());
}

TEST(ProcFileSystem, AZombieIsNotLive)
{
    const std::unique_ptr<ChildProcess> child = ChildProcess::start("/bin/true", ChildOptions{});
    ASSERT_NE(child, nullptr);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    // Nobody reaps the child until the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return stateOf(pid) == 'Z'; }, kStartBound));
    const ProcFileSystem table;
    EXPECT_EQ(table.process(pid), std::nullopt);
    EXPECT_EQ(findPid(table.processesSeeingThemselvesAs(pid), pid), std::nullopt);
    EXPECT_EQ(child->wait(kStartBound), 0);
}

// A main thread may end alone (pthread_exit): /proc then shows it as a zombie, without exe or
// root links, while its process runs on in the other threads.
TEST(ProcFileSystem, AProcessOutlivesItsMainThread)
{
    const std::unique_ptr<ChildProcess> child = ChildProcess::start(MAIN_THREAD_ENDS, ChildOptions{});
    ASSERT_NE(child, nullptr);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    ASSERT_TRUE(waitUntil([&] { return stateOf(pid) == 'Z'; }, kStartBound));
    // Its other thread lives on (a sanitizer's runtime may add one of its own).
    ASSERT_EQ(procFile(pid, "status").find("\nThreads:\t1\n"), std::string::npos);

    const ProcFileSystem table;
    const std::optional<ProcessFacts> facts = table.process(pid);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->parent, kSelf);
    EXPECT_EQ(facts->executable, "main_thread_ends");
    EXPECT_EQ(facts->flatpakAppId, "");
    EXPECT_TRUE(findPid(table.processesSeeingThemselvesAs(facts->innermostPid()), pid));
}

// A package upgrade replaces the binaries of running programs; libpulse names them all the same.
TEST(ProcFileSystem, ADeletedExecutableKeepsItsName)
{
    char folder[] = "/tmp/process-table-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::filesystem::path copy = std::filesystem::path(folder) / "sleeper";
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file("/bin/sleep", copy, error)) << error.message();
    ChildOptions options;
    options.arguments = {"30"};
    const std::unique_ptr<ChildProcess> child = ChildProcess::start(copy.string(), options);
    std::filesystem::remove_all(folder, error);
    ASSERT_NE(child, nullptr);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    const std::optional<ProcessFacts> facts = ProcFileSystem().process(pid);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->executable, "sleeper");
}

// What the PulseAudio server is told by a sandboxed program: its pid as its own namespace
// numbers it, here 1.
TEST(ProcFileSystem, FindsAProcessInItsOwnPidNamespace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a pid namespace of its own needs root for unshare";
    ChildOptions options;
    // --kill-child: the namespace ends with unshare, whatever way the test ends.
    options.arguments = {"--pid", "--fork", "--mount-proc", "--kill-child", "sleep", "30"};
    const std::unique_ptr<ChildProcess> unshare = ChildProcess::start("/usr/bin/unshare", options);
    ASSERT_NE(unshare, nullptr);
    const auto unsharePid = static_cast<std::uint32_t>(unshare->pid());

    NamespaceEnd sleeper{*unshare};
    // The child mounts its /proc before it runs sleep.
    const auto sleepRuns = [&] {
        const std::vector<std::uint32_t> children = childrenOf(unsharePid);
        if (children.size() != 1)
            return false;
        sleeper.inner = children.front();
        return procFile(sleeper.inner, "stat").find(" (sleep) ") != std::string::npos;
    };
    ASSERT_TRUE(waitUntil(sleepRuns, kStartBound)) << unshare->errorOutput();

    const ProcFileSystem table;
    const std::vector<ProcessFacts> matches = table.processesSeeingThemselvesAs(1);
    const std::optional<ProcessFacts> found = findPid(matches, sleeper.inner);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->namespacePids, (std::vector<std::uint32_t>{sleeper.inner, 1}));
    EXPECT_EQ(found->executable, "sleep");
    EXPECT_EQ(found->parent, unsharePid);
    EXPECT_FALSE(found->kernelThread);
    EXPECT_EQ(found->flatpakAppId, "");

    const std::optional<ProcessFacts> byHostPid = table.process(sleeper.inner);
    ASSERT_TRUE(byHostPid);
    expectSameFacts(*byHostPid, *found);
    EXPECT_TRUE(isInProcessTree(table, sleeper.inner, kSelf));
}

// What a sandbox's root may hold at /.flatpak-info, as a process chrooted into a folder of the
// test's making shows it through /proc/<pid>/root.
enum class InfoKind { absent, file, symlink, fifo };

struct FlatpakInfoCase {
    const char* name;
    InfoKind kind;
    const char* text;
    std::optional<std::string> appId;
};

void PrintTo(const FlatpakInfoCase& c, std::ostream* out) { *out << c.name; }

class FlatpakInfo : public ::testing::TestWithParam<FlatpakInfoCase> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a process in a root of its own needs root for chroot";
        char folder[] = "/tmp/flatpak-info-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        root_ = folder;
    }

    void TearDown() override
    {
        std::error_code error;
        if (!root_.empty())
            std::filesystem::remove_all(root_, error);
    }

    bool writeInfo(const FlatpakInfoCase& c) const
    {
        const std::filesystem::path info = root_ / ".flatpak-info";
        const std::filesystem::path text = root_ / "info-text";
        std::ofstream(c.kind == InfoKind::file ? info : text) << c.text;
        std::error_code error;
        if (c.kind == InfoKind::symlink)
            std::filesystem::create_symlink(text, info, error);
        else if (c.kind == InfoKind::fifo && ::mkfifo(info.c_str(), 0644) != 0)
            return false;
        return !error;
    }

    // perl is Debian's one interpreter that is always there; it chroots itself, so the root
    // needs no binaries of its own.
    std::unique_ptr<ChildProcess> startInRoot() const
    {
        ChildOptions options;
        options.arguments = {"-e", "chroot($ARGV[0]) or die \"chroot: $!\\n\"; $| = 1; print \"in\\n\"; sleep 30",
                             root_.string()};
        std::unique_ptr<ChildProcess> child = ChildProcess::start("/usr/bin/perl", options);
        if (child != nullptr && child->readOutput(3, kStartBound) != "in\n")
            return nullptr;
        return child;
    }

    std::filesystem::path root_;
};

TEST_P(FlatpakInfo, GivesTheApplicationName)
{
    const FlatpakInfoCase& c = GetParam();
    ASSERT_TRUE(writeInfo(c));
    const std::unique_ptr<ChildProcess> sandbox = startInRoot();
    ASSERT_NE(sandbox, nullptr);
    const std::optional<ProcessFacts> facts = ProcFileSystem().process(static_cast<std::uint32_t>(sandbox->pid()));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->flatpakAppId, c.appId);
    EXPECT_EQ(facts->executable, "perl");
}

constexpr const char* kInstanceFirst = "[Instance]\nname=org.example.Wrong\ninstance-id=123\n\n"
                                       "# written by flatpak\n[Application]\r\nruntime=runtime/org.example.Base\r\n"
                                       "name = org.example.Radio \r\n";

const FlatpakInfoCase kFlatpakInfoCases[] = {
    {"NoFileOutsideFlatpak", InfoKind::absent, "", ""},
    {"NameOfTheApplicationGroup", InfoKind::file, "[Application]\nname=org.example.Player\nruntime=runtime/x\n",
     "org.example.Player"},
    {"NameInAnotherGroupIsNotTheApp", InfoKind::file, kInstanceFirst, "org.example.Radio"},
    {"FileWithoutNameTellsNothing", InfoKind::file, "[Application]\nruntime=x\n", std::nullopt},
    // A link would be read in our root, not the sandbox's.
    {"SymbolicLinkIsNotFollowed", InfoKind::symlink, "[Application]\nname=org.x.Y\n", std::nullopt},
    // Nobody writes to it: a read would wait for ever.
    {"FifoIsNotRead", InfoKind::fifo, "", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, FlatpakInfo, ::testing::ValuesIn(kFlatpakInfoCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ProcessTreeOfProcFileSystem, HoldsItsRootAndDescendantsOnly)
{
    const ProcFileSystem table;
    EXPECT_TRUE(isInProcessTree(table, kSelf, kSelf));
    EXPECT_TRUE(isInProcessTree(table, kSelf, kParent));
    EXPECT_TRUE(isInProcessTree(table, kSelf, 1));
    EXPECT_FALSE(isInProcessTree(table, kParent, kSelf));
    EXPECT_FALSE(isInProcessTree(table, kNoProcess, 1));
}

// The tree walk on parent links that no real system shows at will: a loop, made when a pid
// is reused, and a parent that has just gone.
class ParentTable final : public ProcessTable {
public:
    explicit ParentTable(std::map<std::uint32_t, std::uint32_t> parents) : parents_(std::move(parents)) {}

    std::optional<ProcessFacts> process(std::uint32_t pid) const override
    {
        const auto found = parents_.find(pid);
        if (found == parents_.end())
            return std::nullopt;
        return ProcessFacts{pid, found->second, {pid}, "program", false, ""};
    }

    std::vector<ProcessFacts> processesSeeingThemselvesAs(std::uint32_t) const override { return {}; }

private:
    std::map<std::uint32_t, std::uint32_t> parents_;
};

struct TreeCase {
    const char* name;
    std::uint32_t pid;
    std::uint32_t root;
    bool inTree;
};

void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

class ProcessTreeWalk : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ProcessTreeWalk, WalksParentLinks)
{
    // 1 <- 10 <- 11; 20 and 21 each other's parent; 30's parent 99 has gone.
    const ParentTable table({{1, 0}, {10, 1}, {11, 10}, {20, 21}, {21, 20}, {30, 99}});
    EXPECT_EQ(isInProcessTree(table, GetParam().pid, GetParam().root), GetParam().inTree);
}

const TreeCase kTreeCases[] = {
    {"RootItself", 11, 11, true},
    {"Child", 11, 10, true},
    {"Grandchild", 11, 1, true},
    {"Ancestor", 10, 11, false},
    {"WalkStopsAtInit", 11, 0, false},
    {"LoopEnds", 20, 1, false},
    {"LoopReachesRoot", 20, 21, true},
    {"GoneRoot", 99, 99, false},
    {"GoneParent", 30, 99, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ProcessTreeWalk, ::testing::ValuesIn(kTreeCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace sonwick::platform::pipewire
