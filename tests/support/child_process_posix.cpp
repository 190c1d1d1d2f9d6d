/*
 * Provides the POSIX platform layer: posix_spawn starts the program with its standard streams on
 * pipes, and SystemChild holds the test's ends of those pipes as descriptors, -1 once closed.
 * Readers poll a pipe for at most 20 ms so collector threads can stop, and waitChild polls waitpid
 * without blocking until a deadline. The exit status is cached on the first successful reap, after
 * which waiting returns it and killing does nothing.
 */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process_platform.h"

extern char** environ;

namespace sonwick::test {

std::string_view textNewline() { return "\n"; }

namespace detail {

struct SystemChild {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int error = -1;
    std::optional<int> status;
};

namespace {

// Resetting to -1 makes a second call do nothing and makes readChildPipe report the pipe as ended.
void closeDescriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

struct PipePair {
    int read = -1;
    int write = -1;
};

bool makePipe(PipePair& pair)
{
    int fds[2];
    // O_CLOEXEC keeps the test's ends out of every child; the dup2 actions give the child copies
    // on descriptors 0 to 2 without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pair = {fds[0], fds[1]};
    return true;
}

// Copies the test's environment into a map so that an option replaces a variable of the same name;
// PATH=/bin with the option {PATH, /x} gives PATH=/x. Entries come out sorted by name, and one
// without '=' is dropped.
std::vector<std::string> environmentWith(const ChildOptions& options)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : options.environment)
        variables[name] = value;
    std::vector<std::string> result;
    for (const auto& [name, value] : variables)
        result.push_back(name + "=" + value);
    return result;
}

// The pointers point into strings, which must outlive their use and stay unchanged; the trailing
// null ends the argv or envp array.
std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A child killed by SIGKILL (9) gives 137; a wait status that is neither an exit nor a signal
// gives -1.
int exitStatusFrom(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

} // namespace

void SystemChildDeleter::operator()(SystemChild* child) const
{
    closeDescriptor(child->input);
    closeDescriptor(child->output);
    closeDescriptor(child->error);
    delete child;
}

SystemChildPtr spawnChild(const std::string& program, const ChildOptions& options)
{
    // A write to a child that has already gone must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);

    PipePair input, output, error;
    if ((options.input == InputKind::pipe && !makePipe(input)) || !makePipe(output) || !makePipe(error))
        return nullptr;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With no standard input, descriptor 0 is closed in the child rather than inherited from the
    // test.
    if (options.input == InputKind::pipe)
        posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
    else if (options.input == InputKind::file)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.inputFile.c_str(), O_RDONLY, 0);
    else
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error.write, STDERR_FILENO);

    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment = environmentWith(options);
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);

    // The child starts as a shell would start it: an ignored signal stays ignored across exec,
    // so without this the test's own SIGPIPE setting would hide whether the child handles it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    // The SystemChild exists before the spawn so that on failure its deleter closes the test's
    // pipe ends.
    SystemChildPtr child(new SystemChild);
    const int spawned = ::posix_spawn(&child->pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; otherwise the read ends would never see end of file after
    // the child exits.
    closeDescriptor(input.read);
    closeDescriptor(output.write);
    closeDescriptor(error.write);
    child->input = input.write;
    child->output = output.read;
    child->error = error.read;
    if (spawned != 0) {
        child->pid = -1;
        return nullptr;
    }
    return child;
}

// Loops over partial writes and retries an interrupted one; a write to a child that has gone fails
// with EPIPE and returns false, as does one after closeChildInput.
bool writeChildInput(SystemChild& child, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(child.input, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void closeChildInput(SystemChild& child) { closeDescriptor(child.input); }

PipeRead readChildPipe(SystemChild& child, ChildPipe pipe, char* buffer, std::size_t size, std::size_t& got)
{
    const int fd = pipe == ChildPipe::output ? child.output : child.error;
    if (fd < 0)
        return PipeRead::ended;
    pollfd entry{fd, POLLIN, 0};
    // Waits at most 20 ms, and a timeout or a failed poll counts as idle; once the write end is
    // closed, poll returns and read gives 0, reported as ended.
    const int ready = ::poll(&entry, 1, 20);
    if (ready <= 0)
        return PipeRead::idle;
    const ssize_t count = ::read(fd, buffer, size);
    if (count < 0)
        return errno == EINTR || errno == EAGAIN ? PipeRead::idle : PipeRead::ended;
    if (count == 0)
        return PipeRead::ended;
    got = static_cast<std::size_t>(count);
    return PipeRead::data;
}

void closeChildPipe(SystemChild& child, ChildPipe pipe)
{
    closeDescriptor(pipe == ChildPipe::output ? child.output : child.error);
}

// Checks with WNOHANG every 2 ms until the deadline, so a zero timeout checks once; a waitpid
// failure other than EINTR gives no status.
std::optional<int> waitChild(SystemChild& child, std::chrono::milliseconds timeout)
{
    if (child.status || child.pid < 0)
        return child.status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int waitStatus = 0;
        const pid_t reaped = ::waitpid(child.pid, &waitStatus, WNOHANG);
        if (reaped == child.pid) {
            child.status = exitStatusFrom(waitStatus);
            return child.status;
        }
        if (reaped < 0 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void killChild(SystemChild& child)
{
    // Once reaped, the pid may belong to another process, so only an unreaped child is signalled.
    if (child.pid > 0 && !child.status)
        ::kill(child.pid, SIGKILL);
}

long childPid(const SystemChild& child) { return child.pid; }

} // namespace detail
} // namespace sonwick::test
