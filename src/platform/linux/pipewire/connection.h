#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/linux/pipewire/pipewire_api.h"
#include "platform/linux/pipewire/version_differences.h"
#include "platform/linux/pipewire/waited_loop.h"
#include "platform/linux/types.h"

namespace sonwick::platform::pipewire {

// One connection to the PipeWire daemon, whose events run on its loop's thread. Every PipeWire
// call of the layer is made either on that thread, from an event, or by a caller holding its
// lock.
class Connection {
public:
    // Who runs the connection's loop.
    enum class Runner {
        // An event thread of the connection's own.
        ownThread,
        // No thread of its own (a WaitedLoop): each wait of the connection runs it on the waiting
        // thread, and so does each wait on the event that the loop is made the driver of.
        waiters,
    };

    // Connects and waits, at most until answerBy, until the daemon has answered once: a daemon
    // that is not there, or does not answer in time, is reported as a stopped audio service.
    // Once giveUp (if given) is set, every wait of the connection ends at once, failed: its
    // owner no longer wants what it waits for. giveUp must outlive the connection.
    static HRESULT open(std::chrono::steady_clock::time_point answerBy, std::unique_ptr<Connection>& connection,
                        const std::atomic<bool>* giveUp = nullptr, Runner runner = Runner::ownThread);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pw_core* core() const { return core_.get(); }
    // The loop that the connection's events run on, for timers that run there.
    pw_loop* loop() const { return pw_thread_loop_get_loop(threadLoop_); }
    // The loop of a connection run by its waiters; null for one with a thread of its own.
    const std::shared_ptr<WaitedLoop>& waitedLoop() const { return waited_; }
    // The daemon's version, once it has said it; with the lock held.
    std::optional<PipeWireVersion> daemonVersion() const { return daemonVersion_; }

    // Holds the event thread's lock for its scope.
    class Lock {
    public:
        explicit Lock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
        ~Lock() { pw_thread_loop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };
    Lock lock() const { return Lock(threadLoop_); }

    // With the lock held: waits until done() holds, at most timeout. False when the time ran
    // out, the connection broke or its owner gave up first.
    template <class Done>
    bool waitUntil(Done done, std::chrono::milliseconds timeout);

    // With the lock held: true once the daemon has handled every request sent before, within
    // timeout.
    bool roundTrip(std::chrono::milliseconds timeout);

    // Called from events, after they changed what a waiter waits for.
    void wake() { pw_thread_loop_signal(threadLoop_, false); }

    // True once the daemon has gone away or refused the connection. Any thread may ask.
    bool broken() const { return broken_.load(std::memory_order_acquire); }
    // Signals event (which must outlive the connection) once the connection has broken, so that
    // its owner need not keep asking.
    void signalWhenBroken(HANDLE event);

    // Ends the event thread, or every run of a waited loop (and lets no later one begin). From
    // then on nothing of PipeWire runs but the owner's own calls, so the owner may free the
    // objects the loop's events use, in any order it likes. Not with the lock held.
    void stopThread();

private:
    Connection() = default;

    bool givenUp() const { return giveUp_ != nullptr && giveUp_->load(std::memory_order_acquire); }
    timespec nextLook(const timespec& deadline) const;
    static bool isSameTime(const timespec& one, const timespec& other);

    template <class Done>
    bool runUntil(Done done, WaitedLoop::Clock::time_point deadline);

    static const pw_core_events kCoreEvents;
    static void onCoreInfo(void* data, const pw_core_info* info);
    static void onCoreDone(void* data, std::uint32_t id, int seq);
    static void onCoreError(void* data, std::uint32_t id, int seq, int result, const char* message);

    // One of the two, as the runner was asked for; threadLoop_ is its thread loop.
    ThreadLoopPtr loop_;
    std::shared_ptr<WaitedLoop> waited_;
    pw_thread_loop* threadLoop_ = nullptr;
    ContextPtr context_;
    bool threadRunning_ = false;
    CorePtr core_;
    Listener coreListener_;
    int lastDoneSeq_ = -1;
    std::optional<PipeWireVersion> daemonVersion_;
    std::atomic<bool> broken_{false};
    std::atomic<HANDLE> brokenEvent_{nullptr};
    const std::atomic<bool>* giveUp_ = nullptr;
};

template <class Done>
bool Connection::waitUntil(Done done, std::chrono::milliseconds timeout)
{
    if (waited_ != nullptr)
        return runUntil(done, WaitedLoop::Clock::now() + timeout);
    timespec deadline{};
    pw_thread_loop_get_time(threadLoop_, &deadline,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
    while (!done()) {
        if (broken() || givenUp())
            return false;
        timespec until = nextLook(deadline);
        const bool timedOut = pw_thread_loop_timed_wait_full(threadLoop_, &until) != 0;
        if (timedOut && isSameTime(until, deadline))
            return done();
    }
    return true;
}

// A waited loop is run by the waiter itself, which lets the lock go for the run as the loop's
// own thread would hold it.
template <class Done>
bool Connection::runUntil(Done done, WaitedLoop::Clock::time_point deadline)
{
    // Nobody wakes the run when the owner gives up: a run that may be given up looks now and then.
    const std::chrono::milliseconds step = giveUp_ != nullptr ? std::chrono::milliseconds(50)
                                                              : std::chrono::milliseconds(60'000);
    pw_thread_loop_unlock(threadLoop_);
    waited_->runUntil([&] { return done() || broken() || givenUp(); }, deadline, step);
    pw_thread_loop_lock(threadLoop_);
    return done();
}

} // namespace sonwick::platform::pipewire
