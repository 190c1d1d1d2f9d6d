#include "platform/linux/pipewire/process_table.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sonwick::platform::pipewire {
namespace {

// Deep enough for any real tree; it only guards against a loop made by a reused pid.
constexpr int kMaxTreeDepth = 4096;
// The kernel's PF_KTHREAD, in the flags field of /proc/<pid>/stat. Being a child of kthreadd
// says the same on the host, but not in a pid namespace, where pid 2 can be anyone.
constexpr unsigned long long kKernelThreadFlag = 0x00200000;
// The flags field, counted from the state field that follows the command.
constexpr std::size_t kStatFlagsField = 6;
// A status file is about 1.5 KiB; a .flatpak-info a few hundred bytes with its [Application]
// group first. The bounds only matter for a sandbox that puts something huge in its root.
constexpr std::size_t kMaxProcFileSize = 64 * 1024;
// What readlink of /proc/<pid>/exe appends when the binary was removed or replaced since it
// was started, as a package upgrade does to a running program.
constexpr std::string_view kDeletedSuffix = " (deleted)";

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryPtr = std::unique_ptr<DIR, DirectoryCloser>;

// A file's text, or the errno that kept it from being read.
struct FileRead {
    std::string text;
    int error = 0;
};

// Only a regular file is read, and without following a final symbolic link: the sandbox's
// root is not ours to trust, and a FIFO there must not block the event thread, nor a link
// lead the read into our own root.
FileRead readSmallFile(const char* path)
{
    FileRead result;
    const FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.error = EINVAL;
        return result;
    }
    char chunk[4096];
    while (result.text.size() < kMaxProcFileSize) {
        const std::size_t wanted = std::min(sizeof chunk, kMaxProcFileSize - result.text.size());
        const ssize_t length = ::read(fd.get(), chunk, wanted);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0) {
            result.error = errno;
            return result;
        }
        if (length == 0)
            break;
        result.text.append(chunk, static_cast<std::size_t>(length));
    }
    return result;
}

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Splits off the text up to the next newline.
std::string_view nextLine(std::string_view& text)
{
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

std::optional<std::uint32_t> numberFrom(std::string_view text)
{
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

// The blank-separated numbers of a status value such as NSpid's "4514\t2".
std::optional<std::vector<std::uint32_t>> pidsFrom(std::string_view text)
{
    std::vector<std::uint32_t> pids;
    constexpr std::string_view kBlanks = " \t";
    for (std::size_t start = text.find_first_not_of(kBlanks); start != std::string_view::npos;
         start = text.find_first_not_of(kBlanks, start)) {
        const std::size_t end = std::min(text.find_first_of(kBlanks, start), text.size());
        const std::optional<std::uint32_t> pid = numberFrom(text.substr(start, end - start));
        if (!pid)
            return std::nullopt;
        pids.push_back(*pid);
        start = end;
    }
    return pids;
}

// What one read of /proc/<pid>/status tells: enough to decide whether the process is worth
// reading further.
struct StatusFacts {
    std::uint32_t threadGroup = 0;
    std::uint32_t parent = 0;
    std::vector<std::uint32_t> namespacePids;
    // The main thread is a zombie. So is the whole process once every thread has exited and
    // only the parent has not collected it; but a main thread may also end alone
    // (pthread_exit), and its process lives on in the other threads.
    bool mainThreadExited = false;
    std::uint32_t threads = 0;

    bool ended() const { return mainThreadExited && threads <= 1; }
};

std::optional<StatusFacts> statusFrom(std::string_view text)
{
    StatusFacts status;
    bool haveThreadGroup = false;
    bool haveParent = false;
    while (!text.empty()) {
        const std::string_view line = nextLine(text);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (name == "State") {
            status.mainThreadExited = value.starts_with('Z') || value.starts_with('X');
        } else if (name == "Threads") {
            status.threads = numberFrom(value).value_or(0);
        } else if (name == "Tgid") {
            const std::optional<std::uint32_t> pid = numberFrom(value);
            haveThreadGroup = pid.has_value();
            status.threadGroup = pid.value_or(0);
        } else if (name == "PPid") {
            const std::optional<std::uint32_t> pid = numberFrom(value);
            haveParent = pid.has_value();
            status.parent = pid.value_or(0);
        } else if (name == "NSpid") {
            std::optional<std::vector<std::uint32_t>> pids = pidsFrom(value);
            if (!pids)
                return std::nullopt;
            status.namespacePids = std::move(*pids);
        }
    }
    if (!haveThreadGroup || !haveParent)
        return std::nullopt;
    return status;
}

// The status of a live process. /proc/<tid> answers for each thread too, though the listing
// of /proc hides it: a thread's Tgid is its process's pid, not its own.
std::optional<StatusFacts> liveProcessStatus(std::uint32_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/status", pid);
    const FileRead file = readSmallFile(path);
    if (file.error != 0)
        return std::nullopt;
    std::optional<StatusFacts> status = statusFrom(file.text);
    if (!status || status->threadGroup != pid || status->ended())
        return std::nullopt;
    // Kernels before 4.1 have no NSpid line; they also have no pid namespaces worth reading.
    if (status->namespacePids.empty())
        status->namespacePids.push_back(pid);
    return status;
}

// "pid (command) state ppid ...": the command may hold blanks and parentheses, so the fields
// after it are counted from its last closing parenthesis.
std::optional<std::string_view> statFieldAfterCommand(std::string_view line, std::size_t index)
{
    const std::size_t commandEnd = line.rfind(')');
    if (commandEnd == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(commandEnd + 1);
    for (std::size_t field = 0;; ++field) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (field == index)
            return trimmed(rest.substr(0, end));
        rest.remove_prefix(end);
    }
}

std::optional<bool> isKernelThread(std::uint32_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    const FileRead file = readSmallFile(path);
    if (file.error != 0)
        return std::nullopt;
    const std::optional<std::string_view> field = statFieldAfterCommand(file.text, kStatFlagsField);
    if (!field)
        return std::nullopt;
    unsigned long long flags = 0;
    const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), flags);
    if (error != std::errc{} || end != field->data() + field->size())
        return std::nullopt;
    return (flags & kKernelThreadFlag) != 0;
}

// The base name of the running binary, as libpulse takes it from /proc/self/exe. Kernel
// threads have none; another user's process cannot be read without privileges.
std::optional<std::string> executableOf(const std::string& folder)
{
    const std::string path = folder + "/exe";
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    // A full buffer may be a cut path, whose last component is not the binary's name.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return std::nullopt;
    std::string_view name(target, static_cast<std::size_t>(length));
    if (name.ends_with(kDeletedSuffix))
        name.remove_suffix(kDeletedSuffix.size());
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (name.empty())
        return std::nullopt;
    return std::string(name);
}

// The value of name= in the [Application] group of a .flatpak-info, as GKeyFile reads it;
// null when the file has none, which Flatpak always writes.
std::optional<std::string> flatpakAppIdFrom(std::string_view info)
{
    bool inApplication = false;
    while (!info.empty()) {
        const std::string_view line = trimmed(nextLine(info));
        if (line.empty() || line.starts_with('#'))
            continue;
        if (line.starts_with('[')) {
            inApplication = line == "[Application]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (inApplication && equals != std::string_view::npos && trimmed(line.substr(0, equals)) == "name")
            return std::string(trimmed(line.substr(equals + 1)));
    }
    return std::nullopt;
}

// Flatpak puts /.flatpak-info in the root of every sandbox; the process's root is reached
// through /proc, whatever mount namespace it lives in.
std::optional<std::string> flatpakAppIdOf(const std::string& folder)
{
    const std::string path = folder + "/root/.flatpak-info";
    const FileRead file = readSmallFile(path.c_str());
    if (file.error == ENOENT)
        return std::string();
    if (file.error != 0)
        return std::nullopt;
    return flatpakAppIdFrom(file.text);
}

// The folder of /proc/<pid>/task that stands for a process whose main thread has exited: its
// exe and root links went with that thread, and the others' still show them.
std::optional<std::string> liveThreadFolder(std::uint32_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const DirectoryPtr directory(::opendir(tasks.c_str()));
    if (directory == nullptr)
        return std::nullopt;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::optional<std::uint32_t> tid = numberFrom(entry->d_name);
        if (tid && *tid != pid)
            return tasks + "/" + entry->d_name;
    }
    return std::nullopt;
}

std::optional<std::string> folderOf(std::uint32_t pid, const StatusFacts& status)
{
    if (status.mainThreadExited)
        return liveThreadFolder(pid);
    return "/proc/" + std::to_string(pid);
}

std::optional<ProcessFacts> factsOf(std::uint32_t pid, StatusFacts status)
{
    const std::optional<bool> kernelThread = isKernelThread(pid);
    const std::optional<std::string> folder = folderOf(pid, status);
    if (!kernelThread || !folder)
        return std::nullopt;
    ProcessFacts facts;
    facts.pid = pid;
    facts.parent = status.parent;
    facts.namespacePids = std::move(status.namespacePids);
    facts.kernelThread = *kernelThread;
    facts.executable = executableOf(*folder);
    facts.flatpakAppId = flatpakAppIdOf(*folder);
    return facts;
}

} // namespace

std::optional<ProcessFacts> ProcFileSystem::process(std::uint32_t pid) const
{
    std::optional<StatusFacts> status = liveProcessStatus(pid);
    if (!status)
        return std::nullopt;
    return factsOf(pid, std::move(*status));
}

// Every process is looked at, but only its status is read until its innermost pid matches:
// on a desktop that is a few hundred small reads for each client that names a pid.
std::vector<ProcessFacts> ProcFileSystem::processesSeeingThemselvesAs(std::uint32_t innerPid) const
{
    std::vector<ProcessFacts> matches;
    const DirectoryPtr directory(::opendir("/proc"));
    if (directory == nullptr)
        return matches;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::optional<std::uint32_t> pid = numberFrom(entry->d_name);
        if (!pid)
            continue;
        std::optional<StatusFacts> status = liveProcessStatus(*pid);
        if (!status || status->namespacePids.back() != innerPid)
            continue;
        if (std::optional<ProcessFacts> facts = factsOf(*pid, std::move(*status)))
            matches.push_back(std::move(*facts));
    }
    return matches;
}

// A process that has gone is in no tree, not even as the root: its pid may already be
// another program's.
bool isInProcessTree(const ProcessTable& table, std::uint32_t pid, std::uint32_t root)
{
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        const std::optional<ProcessFacts> facts = table.process(pid);
        if (!facts)
            return false;
        if (pid == root)
            return true;
        // The init process and the kernel's pid 0 are everyone's ancestors: a tree rooted
        // there has to be asked for by name.
        if (pid <= 1)
            return false;
        pid = facts->parent;
    }
    return false;
}

} // namespace sonwick::platform::pipewire
