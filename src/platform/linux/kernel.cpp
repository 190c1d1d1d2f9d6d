#include "platform/linux/kernel.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/linux/event_wait.h"
#include "platform/linux/kernel_object.h"

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

DWORD win32ErrorFromErrno(int error)
{
    switch (error) {
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
    case EAGAIN:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ESRCH:
        return ERROR_INVALID_PARAMETER;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

BOOL failWith(DWORD error)
{
    t_lastError = error;
    return FALSE;
}

std::int64_t monotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// An event is an eventfd: signalled while its counter is not zero. Setting it is one write,
// which takes no lock and allocates nothing, so a real-time audio thread may signal it.
struct EventObject final : sonwick::platform::KernelObject {
    EventObject(int descriptor, bool manual)
        : KernelObject(Kind::event), fd(descriptor), manualReset(manual)
    {
    }
    ~EventObject() override { ::close(fd); }

    const int fd;
    const bool manualReset;
    // What a setter wrote before SetEvent is visible to whoever returns from a wait on it, as
    // on Windows. The kernel orders the eventfd itself, but a poll() publishes nothing in the
    // language's memory model, so the order is carried by this counter too.
    std::atomic<std::uint64_t> sets{0};

    std::shared_ptr<sonwick::platform::EventWaitDriver> currentDriver()
    {
        const std::lock_guard<std::mutex> held(driverMutex);
        return driver;
    }
    std::mutex driverMutex;
    std::shared_ptr<sonwick::platform::EventWaitDriver> driver;
};

struct ThreadObject final : sonwick::platform::KernelObject {
    ThreadObject() : KernelObject(Kind::thread) {}
};

struct ProcessObject final : sonwick::platform::KernelObject {
    explicit ProcessObject(pid_t id) : KernelObject(Kind::process), pid(id) {}
    const pid_t pid;
};

// The standard streams exist for the whole process and are never freed.
struct StdStreamObject final : sonwick::platform::KernelObject {
    explicit StdStreamObject(int descriptor) : KernelObject(Kind::stdStream), fd(descriptor) {}
    const int fd;
};

StdStreamObject g_stdInput{STDIN_FILENO};
StdStreamObject g_stdOutput{STDOUT_FILENO};
StdStreamObject g_stdError{STDERR_FILENO};

// Standard streams that were closed when the process started. They stay absent for the whole
// run, as on Windows, where such a stream has no handle and every use of it fails.
bool g_absentStdStream[3] = {};

// Runs before the program's other initialisation, so before anything opens a descriptor. A
// closed standard descriptor would otherwise be the first number handed out, to an event or a
// socket, which would then be read as standard input (taking the event's signals) or written
// as standard output. /dev/null takes the number instead, opened the other way round (for
// writing in the input's place, for reading in the outputs'), so that whatever still uses the
// number, stdio included, fails as it would on Windows.
[[gnu::constructor(101)]] void reserveClosedStdDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0)
            continue;
        g_absentStdStream[fd] = true;
        const int placeholder = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (placeholder >= 0 && placeholder != fd) {
            ::dup2(placeholder, fd);
            ::close(placeholder);
        }
    }
}

EventObject* asEvent(HANDLE handle)
{
    return static_cast<EventObject*>(sonwick::platform::objectOfKind(handle, sonwick::platform::KernelObject::Kind::event));
}

bool consumeSignal(const EventObject& event)
{
    std::uint64_t count = 0;
    return ::read(event.fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}


// Waits until the event's descriptor is readable or the time is up; true when readable.
enum class PollResult { ready, timedOut, failed };

PollResult pollReadable(int fd, DWORD milliseconds, std::int64_t deadline)
{
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            const std::int64_t left = deadline - monotonicMilliseconds();
            timeout = left > 0 ? static_cast<int>(left < INT_MAX ? left : INT_MAX) : 0;
        }
        const int ready = ::poll(&entry, 1, timeout);
        if (ready > 0)
            return PollResult::ready;
        if (ready == 0) {
            if (milliseconds != INFINITE && monotonicMilliseconds() >= deadline)
                return PollResult::timedOut;
            continue;
        }
        if (errno != EINTR)
            return PollResult::failed;
    }
}

DWORD millisecondsLeft(DWORD milliseconds, std::int64_t deadline)
{
    if (milliseconds == INFINITE)
        return INFINITE;
    const std::int64_t left = deadline - monotonicMilliseconds();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

// A driver that has stopped leaves the rest of the wait to the next one, or to a plain poll.
PollResult waitThroughDrivers(EventObject& event, DWORD milliseconds, std::int64_t deadline)
{
    using Outcome = sonwick::platform::EventWaitDriver::Outcome;
    for (;;) {
        const std::shared_ptr<sonwick::platform::EventWaitDriver> driver = event.currentDriver();
        if (driver == nullptr)
            return pollReadable(event.fd, milliseconds, deadline);
        switch (driver->waitReadable(event.fd, event.sets, millisecondsLeft(milliseconds, deadline))) {
        case Outcome::signalled:
            return PollResult::ready;
        case Outcome::timedOut:
            return PollResult::timedOut;
        case Outcome::failed:
            return PollResult::failed;
        case Outcome::retired:
            // Its owner takes it off the event too; until then no wait should find it again.
            sonwick::platform::clearEventWaitDriver(&event, driver.get());
            break;
        }
    }
}

// What /proc/<id>/status tells of an id that kill() accepts, where it can.
struct IdStatus {
    // kill() also accepts the id of any thread, which on Windows would never name a process.
    bool threadOfAnotherProcess = false;
    // A process that has ended and waits for its parent to collect it (a zombie) is no longer
    // running, as a process that has ended is not on Windows. A main thread may also end alone
    // (pthread_exit) and show as a zombie while the process lives on in its other threads.
    bool ended = false;
};

const char* statusField(const char* status, const char* name)
{
    const char* field = std::strstr(status, name);
    return field != nullptr ? field + std::strlen(name) : nullptr;
}

// When /proc cannot tell (not mounted, or hidden by hidepid), kill()'s answer stands.
IdStatus statusOfId(pid_t id)
{
    IdStatus facts;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(id));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return facts;
    char status[4096];
    const ssize_t length = ::read(fd, status, sizeof status - 1);
    ::close(fd);
    if (length <= 0)
        return facts;
    status[length] = '\0';
    if (const char* group = statusField(status, "\nTgid:"))
        facts.threadOfAnotherProcess = std::strtol(group, nullptr, 10) != static_cast<long>(id);
    const char* state = statusField(status, "\nState:");
    const char* threads = statusField(status, "\nThreads:");
    if (state != nullptr) {
        state += std::strspn(state, " \t");
        const bool exited = *state == 'Z' || *state == 'X';
        facts.ended = exited && (threads == nullptr || std::strtol(threads, nullptr, 10) <= 1);
    }
    return facts;
}

struct ThreadStart {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

void* runThread(void* argument)
{
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    delete static_cast<ThreadStart*>(argument);
    start.routine(start.parameter);
    return nullptr;
}

} // namespace

namespace sonwick::platform {

KernelObject* objectOfKind(HANDLE handle, KernelObject::Kind kind)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    auto* object = static_cast<KernelObject*>(handle);
    if (object->tag != KernelObject::kLiveTag || object->kind != kind)
        return nullptr;
    return object;
}

bool setEventWaitDriver(HANDLE handle, std::shared_ptr<EventWaitDriver> driver)
{
    EventObject* event = asEvent(handle);
    if (event == nullptr)
        return false;
    std::shared_ptr<EventWaitDriver> previous;
    {
        const std::lock_guard<std::mutex> held(event->driverMutex);
        previous = std::exchange(event->driver, std::move(driver));
    }
    // A driver's last owner may free it here, outside the event's lock.
    previous.reset();
    return true;
}

void clearEventWaitDriver(HANDLE handle, const EventWaitDriver* driver)
{
    EventObject* event = asEvent(handle);
    if (event == nullptr)
        return;
    std::shared_ptr<EventWaitDriver> previous;
    {
        const std::lock_guard<std::mutex> held(event->driverMutex);
        if (event->driver.get() == driver)
            previous = std::move(event->driver);
    }
}

} // namespace sonwick::platform

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR)
{
    const int fd = ::eventfd(initialState ? 1u : 0u, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        failWith(win32ErrorFromErrno(errno));
        return nullptr;
    }
    auto* event = new (std::nothrow) EventObject(fd, manualReset != FALSE);
    if (event == nullptr) {
        ::close(fd);
        failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    return event;
}

BOOL SetEvent(HANDLE handle)
{
    EventObject* event = asEvent(handle);
    if (event == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    event->sets.fetch_add(1, std::memory_order_release);
    const std::uint64_t one = 1;
    // A counter already at its ceiling is as signalled as it can be; EAGAIN means just that.
    if (::write(event->fd, &one, sizeof one) < 0 && errno != EAGAIN)
        return failWith(win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL ResetEvent(HANDLE handle)
{
    EventObject* event = asEvent(handle);
    if (event == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    consumeSignal(*event);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    EventObject* event = asEvent(handle);
    if (event == nullptr) {
        failWith(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const std::int64_t deadline =
        milliseconds == INFINITE ? 0 : monotonicMilliseconds() + static_cast<std::int64_t>(milliseconds);
    for (;;) {
        switch (waitThroughDrivers(*event, milliseconds, deadline)) {
        case PollResult::timedOut:
            return WAIT_TIMEOUT;
        case PollResult::failed:
            failWith(win32ErrorFromErrno(errno));
            return WAIT_FAILED;
        case PollResult::ready:
            break;
        }
        if (event->manualReset || consumeSignal(*event)) {
            event->sets.load(std::memory_order_acquire);
            return WAIT_OBJECT_0;
        }
        // Another waiter took the signal between the poll and the read: wait on.
    }
}

BOOL CloseHandle(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return failWith(ERROR_INVALID_HANDLE);
    auto* object = static_cast<sonwick::platform::KernelObject*>(handle);
    if (object->tag != sonwick::platform::KernelObject::kLiveTag)
        return failWith(ERROR_INVALID_HANDLE);
    if (object->kind == sonwick::platform::KernelObject::Kind::stdStream)
        return TRUE;
    object->tag = 0;
    delete object;
    return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD, LPDWORD threadId)
{
    auto* handle = new (std::nothrow) ThreadObject();
    auto* start = new (std::nothrow) ThreadStart{startAddress, parameter};
    if (handle == nullptr || start == nullptr) {
        delete handle;
        delete start;
        failWith(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        const auto minimum = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attributes, stackSize < minimum ? minimum : stackSize);
    }
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, runThread, start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete handle;
        delete start;
        failWith(win32ErrorFromErrno(error));
        return nullptr;
    }
    if (threadId != nullptr)
        *threadId = 0;
    return handle;
}

HANDLE GetStdHandle(DWORD which)
{
    // A stream the process started without has no handle, and that is no failure.
    switch (which) {
    case STD_INPUT_HANDLE:
        return g_absentStdStream[STDIN_FILENO] ? nullptr : &g_stdInput;
    case STD_OUTPUT_HANDLE:
        return g_absentStdStream[STDOUT_FILENO] ? nullptr : &g_stdOutput;
    case STD_ERROR_HANDLE:
        return g_absentStdStream[STDERR_FILENO] ? nullptr : &g_stdError;
    default:
        failWith(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED)
{
    auto* stream = static_cast<StdStreamObject*>(sonwick::platform::objectOfKind(
        file, sonwick::platform::KernelObject::Kind::stdStream));
    if (stream == nullptr)
        return failWith(ERROR_INVALID_HANDLE);
    for (;;) {
        const ssize_t count = ::read(stream->fd, buffer, bytesToRead);
        if (count >= 0) {
            if (bytesRead != nullptr)
                *bytesRead = static_cast<DWORD>(count);
            return TRUE;
        }
        if (errno != EINTR)
            return failWith(win32ErrorFromErrno(errno));
    }
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId)
{
    // Ids beyond pid_t's range would reach kill() as negative numbers, which name process
    // groups (and -1 every process); 0 is the caller's own group. None of them is a process.
    if (processId == 0 || processId > static_cast<DWORD>(INT_MAX)) {
        failWith(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto pid = static_cast<pid_t>(processId);
    if (::kill(pid, 0) != 0 && errno != EPERM) {
        failWith(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const IdStatus status = statusOfId(pid);
    if (status.threadOfAnotherProcess || status.ended) {
        failWith(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* process = new (std::nothrow) ProcessObject(pid);
    if (process == nullptr)
        failWith(ERROR_NOT_ENOUGH_MEMORY);
    return process;
}
