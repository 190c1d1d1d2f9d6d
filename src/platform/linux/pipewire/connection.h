#pragma once
#include <atomic>
#include <chrono>
#include <memory>

#include "platform/linux/pipewire/pipewire_api.h"
#include "platform/linux/types.h"

namespace sonwick::platform::pipewire {

// One connection to the PipeWire daemon with an event thread of its own. Every PipeWire call
// of the layer is made either on that thread, from an event, or by a caller holding its lock.
class Connection {
public:
    // Connects and waits, at most until answerBy, until the daemon has answered once: a daemon
    // that is not there, or does not answer in time, is reported as a stopped audio service.
    // Once giveUp (if given) is set, every wait of the connection ends at once, failed: its
    // owner no longer wants what it waits for. giveUp must outlive the connection.
    static HRESULT open(std::chrono::steady_clock::time_point answerBy, std::unique_ptr<Connection>& connection,
                        const std::atomic<bool>* giveUp = nullptr);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pw_core* core() const { return core_.get(); }
    // The event thread's loop, for timers that run there.
    pw_loop* loop() const { return pw_thread_loop_get_loop(loop_.get()); }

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
    Lock lock() const { return Lock(loop_.get()); }

    // With the lock held: waits until done() holds, at most timeout. False when the time ran
    // out, the connection broke or its owner gave up first.
    template <class Done>
    bool waitUntil(Done done, std::chrono::milliseconds timeout);

    // With the lock held: true once the daemon has handled every request sent before, within
    // timeout.
    bool roundTrip(std::chrono::milliseconds timeout);

    // Called from events on the event thread, after they changed what a waiter waits for.
    void wake() { pw_thread_loop_signal(loop_.get(), false); }

    // True once the daemon has gone away or refused the connection. Any thread may ask.
    bool broken() const { return broken_.load(std::memory_order_acquire); }
    // Signals event (which must outlive the connection) once the connection has broken, so that
    // its owner need not keep asking.
    void signalWhenBroken(HANDLE event);

    // Ends the event thread. From then on nothing of PipeWire runs but the owner's own calls,
    // so the owner may free the objects the thread used, in any order it likes.
    void stopThread();

private:
    Connection() = default;

    bool givenUp() const { return giveUp_ != nullptr && giveUp_->load(std::memory_order_acquire); }
    timespec nextLook(const timespec& deadline) const;
    static bool isSameTime(const timespec& one, const timespec& other);

    static const pw_core_events kCoreEvents;
    static void onCoreDone(void* data, std::uint32_t id, int seq);
    static void onCoreError(void* data, std::uint32_t id, int seq, int result, const char* message);

    ThreadLoopPtr loop_;
    ContextPtr context_;
    bool threadRunning_ = false;
    CorePtr core_;
    Listener coreListener_;
    int lastDoneSeq_ = -1;
    std::atomic<bool> broken_{false};
    std::atomic<HANDLE> brokenEvent_{nullptr};
    const std::atomic<bool>* giveUp_ = nullptr;
};

template <class Done>
bool Connection::waitUntil(Done done, std::chrono::milliseconds timeout)
{
    timespec deadline{};
    pw_thread_loop_get_time(loop_.get(), &deadline,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
    while (!done()) {
        if (broken() || givenUp())
            return false;
        timespec until = nextLook(deadline);
        const bool timedOut = pw_thread_loop_timed_wait_full(loop_.get(), &until) != 0;
        if (timedOut && isSameTime(until, deadline))
            return done();
    }
    return true;
}

} // namespace sonwick::platform::pipewire
