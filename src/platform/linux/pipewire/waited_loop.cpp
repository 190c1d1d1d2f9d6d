#include "platform/linux/pipewire/waited_loop.h"

#include <cerrno>
#include <climits>
#include <new>

#include "platform/linux/kernel.h"
#include "platform/linux/realtime_kit.h"

namespace sonwick::platform::pipewire {
namespace {

using std::chrono::milliseconds;

int millisecondsUntil(WaitedLoop::Clock::time_point deadline, milliseconds step)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - WaitedLoop::Clock::now()) + milliseconds(1);
    return static_cast<int>(std::clamp(std::min(left, step), milliseconds(0), milliseconds(INT_MAX)).count());
}

} // namespace

std::shared_ptr<WaitedLoop> WaitedLoop::create(bool takeLockToEnter)
{
    pw_thread_loop* threadLoop = pw_thread_loop_new("sonwick-capture", nullptr);
    if (threadLoop == nullptr)
        return nullptr;
    std::shared_ptr<WaitedLoop> created(new (std::nothrow) WaitedLoop(threadLoop, takeLockToEnter));
    if (created == nullptr) {
        pw_thread_loop_destroy(threadLoop);
        return nullptr;
    }
    pw_thread_loop_lock(threadLoop);
    created->wake_ = addEvent(created->loop(), onWake, created.get());
    pw_thread_loop_unlock(threadLoop);
    return created->wake_ != nullptr ? created : nullptr;
}

WaitedLoop::WaitedLoop(pw_thread_loop* threadLoop, bool takeLockToEnter)
    : threadLoop_(threadLoop), takeLockToEnter_(takeLockToEnter)
{
}

WaitedLoop::~WaitedLoop()
{
    pw_thread_loop_lock(threadLoop_);
    if (eventSource_ != nullptr)
        destroySource(loop(), eventSource_);
    if (wake_ != nullptr)
        destroySource(loop(), wake_);
    pw_thread_loop_unlock(threadLoop_);
    pw_thread_loop_destroy(threadLoop_);
}

WaitedLoop::Run::Run(WaitedLoop& loop) : loop_(loop)
{
    {
        const std::lock_guard<std::mutex> held(loop_.runsMutex_);
        if (loop_.retired())
            return;
        ++loop_.runs_;
        counted_ = true;
    }
    if (loop_.takeLockToEnter_)
        pw_thread_loop_lock(loop_.threadLoop_);
    enterLoop(loop_.loop());
}

WaitedLoop::Run::~Run()
{
    if (!counted_)
        return;
    leaveLoop(loop_.loop());
    if (loop_.takeLockToEnter_)
        pw_thread_loop_unlock(loop_.threadLoop_);
    const std::lock_guard<std::mutex> held(loop_.runsMutex_);
    --loop_.runs_;
    loop_.runsEnded_.notify_all();
}

int WaitedLoop::iterate(Clock::time_point deadline, milliseconds step)
{
    readable_ = false;
    const int result = iterateLoop(loop(), millisecondsUntil(deadline, step));
    // A packet event signalled while the loop runs for something else is left for the packet
    // wait: watched meanwhile, it would end every poll at once.
    if (readable_ && watching_) {
        watchReadable(loop(), eventSource_, false);
        watching_ = false;
    }
    return result;
}

EventWaitDriver::Outcome WaitedLoop::waitReadable(int fd, const std::atomic<std::uint64_t>& signals,
                                                 DWORD milliseconds)
{
    const Run run(*this);
    if (!run)
        return Outcome::retired;
    watch(fd);
    if (eventSource_ == nullptr)
        return Outcome::failed;
    raiseThisThreadOnce();
    const std::uint64_t seen = signals.load(std::memory_order_acquire);
    const auto deadline = milliseconds == INFINITE ? Clock::time_point::max()
                                                   : Clock::now() + std::chrono::milliseconds(milliseconds);
    readable_ = false;
    for (;;) {
        if (readable_ || signals.load(std::memory_order_acquire) != seen)
            return Outcome::signalled;
        if (retired())
            return Outcome::retired;
        if (Clock::now() >= deadline)
            return Outcome::timedOut;
        const int result = iterateLoop(loop(), millisecondsUntil(deadline, std::chrono::milliseconds(INT_MAX)));
        if (result < 0 && result != -EINTR)
            return Outcome::failed;
    }
}

// The packet event's descriptor is a source of the loop, so that a signal from another thread
// (the reader's alarm, the flush timer) ends the wait's poll.
void WaitedLoop::watch(int fd)
{
    if (eventSource_ != nullptr && eventFd_ != fd) {
        destroySource(loop(), eventSource_);
        eventSource_ = nullptr;
    }
    if (eventSource_ == nullptr) {
        eventSource_ = addReadable(loop(), fd, onReadable, this);
        eventFd_ = fd;
        watching_ = true;
    }
    if (eventSource_ != nullptr && !watching_) {
        watchReadable(loop(), eventSource_, true);
        watching_ = true;
    }
}

// PipeWire's data threads run at real-time priority where the system grants it: the thread
// that processes our node in their place asks for the same, once. The context's real-time
// module raises it where the process may raise itself, or asks RealtimeKit for it; from
// PipeWire 1.5.81 the module asks RealtimeKit only for threads it made, and the thread asks
// RealtimeKit itself.
void WaitedLoop::raiseThisThreadOnce()
{
    constexpr int kDataThreadPriority = 83; // PipeWire 1.x's default; RealtimeKit grants less
    constexpr std::chrono::milliseconds kRealtimeKitTimeout{1000};
    thread_local bool asked = false;
    if (asked || realTimeContext_ == nullptr)
        return;
    asked = true;
    if (!acquireRealTimeForThisThread(realTimeContext_))
        raiseThisThreadThroughRealtimeKit(kDataThreadPriority, kRealtimeKitTimeout);
}

void WaitedLoop::onReadable(void* data, int, std::uint32_t)
{
    static_cast<WaitedLoop*>(data)->readable_ = true;
}

// Only ends the poll: the run looks at the retired flag.
void WaitedLoop::onWake(void*, std::uint64_t) {}

void WaitedLoop::retire()
{
    {
        const std::lock_guard<std::mutex> held(runsMutex_);
        retired_.store(true, std::memory_order_release);
    }
    signalEvent(loop(), wake_);
    std::unique_lock<std::mutex> held(runsMutex_);
    runsEnded_.wait(held, [this] { return runs_ == 0; });
}

} // namespace sonwick::platform::pipewire
