#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/linux/event_wait.h"
#include "platform/linux/pipewire/pipewire_api.h"

namespace sonwick::platform::pipewire {

// A PipeWire loop with no thread of its own: a thread that waits on it runs it meanwhile, as a
// pw_thread_loop's own thread would, and other threads take the thread loop's lock to use what
// lives in it. The thread that waits for the capture's packets runs it through the packet event
// (it is that event's wait driver), so that each graph cycle that processes our node wakes that
// thread alone, and a cycle that completes a packet ends its wait.
class WaitedLoop final : public EventWaitDriver {
public:
    using Clock = std::chrono::steady_clock;

    // takeLockToEnter: how this library's thread loops run (takesThreadLoopLockToEnter). Null
    // when the loop cannot be had.
    static std::shared_ptr<WaitedLoop> create(bool takeLockToEnter);
    ~WaitedLoop() override;
    WaitedLoop(const WaitedLoop&) = delete;
    WaitedLoop& operator=(const WaitedLoop&) = delete;

    pw_thread_loop* threadLoop() const { return threadLoop_; }
    pw_loop* loop() const { return pw_thread_loop_get_loop(threadLoop_); }

    // Without the lock, on a thread that is not running the loop: runs it on this thread until
    // done() holds (asked between iterations, with the lock held), the deadline has passed or
    // the loop has retired, each iteration at most step long. done()'s last answer.
    template <class Done>
    bool runUntil(Done done, Clock::time_point deadline, std::chrono::milliseconds step);

    // With the lock held: the context whose real-time module raises the thread that waits for
    // packets to its data threads' priority. It must outlive the loop's runs: it is retired first.
    void setRealTimeContext(pw_context* context) { realTimeContext_ = context; }

    Outcome waitReadable(int fd, const std::atomic<std::uint64_t>& signals, DWORD milliseconds) override;

    // Ends every run of the loop at once and lets no later one begin; returns once no thread runs
    // it. From then on only its owner's own calls touch what lives in it. Not with the lock held,
    // nor from a run of the loop.
    void retire();
    bool retired() const { return retired_.load(std::memory_order_acquire); }

private:
    WaitedLoop(pw_thread_loop* threadLoop, bool takeLockToEnter);

    // One run of the loop on the calling thread, from entering it to leaving it.
    class Run {
    public:
        explicit Run(WaitedLoop& loop);
        ~Run();
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        explicit operator bool() const { return counted_; }

    private:
        WaitedLoop& loop_;
        bool counted_ = false;
    };

    int iterate(Clock::time_point deadline, std::chrono::milliseconds step);
    void watch(int fd);
    void raiseThisThreadOnce();
    static void onReadable(void* data, int fd, std::uint32_t mask);
    static void onWake(void* data, std::uint64_t count);

    pw_thread_loop* const threadLoop_;
    const bool takeLockToEnter_;
    spa_source* wake_ = nullptr;
    // The packet event's descriptor, watched while a packet wait runs the loop.
    spa_source* eventSource_ = nullptr;
    int eventFd_ = -1;
    bool watching_ = false;
    bool readable_ = false;
    pw_context* realTimeContext_ = nullptr;

    std::atomic<bool> retired_{false};
    std::mutex runsMutex_;
    std::condition_variable runsEnded_;
    int runs_ = 0;
};

template <class Done>
bool WaitedLoop::runUntil(Done done, Clock::time_point deadline, std::chrono::milliseconds step)
{
    const Run run(*this);
    if (!run)
        return done();
    while (!done() && !retired()) {
        if (Clock::now() >= deadline)
            break;
        iterate(deadline, step);
    }
    return done();
}

} // namespace sonwick::platform::pipewire
