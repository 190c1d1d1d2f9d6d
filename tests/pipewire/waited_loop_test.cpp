// A PipeWire loop with no thread of its own, run by the thread that waits on the packet event:
// what lives in the loop runs on that thread, other threads use the loop under its lock while
// the waiter polls, and a loop that retires lets the wait go on without it. Run with the
// library's own loop, so that its locking is this version's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/kernel.h"
#include "platform/linux/event_wait.h"
#include "platform/linux/pipewire/version_differences.h"
#include "platform/linux/pipewire/waited_loop.h"
#include "owned_event.h"

namespace sonwick::platform::pipewire {
namespace {

using std::chrono::milliseconds;

using Event = sonwick::testing::OwnedEvent;

// A timer of the loop that signals the event when it rings, as a graph cycle that completes a
// packet does, and notes the thread it rang on.
struct Ringer {
    HANDLE event = nullptr;
    std::atomic<bool> rang{false};
    std::thread::id thread;

    static void onTimer(void* data, std::uint64_t)
    {
        auto* self = static_cast<Ringer*>(data);
        self->thread = std::this_thread::get_id();
        self->rang.store(true);
        SetEvent(self->event);
    }
};

class WaitedLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pw_init(nullptr, nullptr); }

    void SetUp() override
    {
        const auto library = parsePipeWireVersion(pw_get_library_version());
        ASSERT_TRUE(library.has_value());
        loop_ = WaitedLoop::create(takesThreadLoopLockToEnter(*library));
        ASSERT_NE(loop_, nullptr);
        ringer_.event = event_.get();
        ASSERT_TRUE(setEventWaitDriver(event_.get(), loop_));
    }

    void TearDown() override
    {
        clearEventWaitDriver(event_.get(), loop_.get());
        if (timer_ != nullptr) {
            pw_thread_loop_lock(loop_->threadLoop());
            destroySource(loop_->loop(), timer_);
            pw_thread_loop_unlock(loop_->threadLoop());
        }
    }

    // With the loop's lock, as any thread but the one running it must hold it.
    void ringAfter(milliseconds delay)
    {
        pw_thread_loop_lock(loop_->threadLoop());
        timer_ = addTimer(loop_->loop(), Ringer::onTimer, &ringer_);
        armTimer(loop_->loop(), timer_, std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
        pw_thread_loop_unlock(loop_->threadLoop());
    }

    Event event_;
    std::shared_ptr<WaitedLoop> loop_;
    Ringer ringer_;
    spa_source* timer_ = nullptr;
};

TEST_F(WaitedLoopTest, AWaitOnItsEventRunsTheLoopOnTheWaitingThread)
{
    ringAfter(milliseconds(20));
    EXPECT_EQ(WaitForSingleObject(event_.get(), 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(ringer_.rang.load());
    EXPECT_EQ(ringer_.thread, std::this_thread::get_id());
    EXPECT_EQ(WaitForSingleObject(event_.get(), 0), WAIT_TIMEOUT) << "the wait took the signal";
}

// The timer is added and armed by this thread while another one waits, polling the loop: the
// waiter lets the lock go while it polls, and takes up the new source at once.
TEST_F(WaitedLoopTest, OtherThreadsUseTheLoopUnderItsLockWhileAWaitRunsIt)
{
    const std::thread::id tester = std::this_thread::get_id();
    std::promise<std::thread::id> waiterThread;
    std::future<DWORD> waited = std::async(std::launch::async, [this, &waiterThread] {
        waiterThread.set_value(std::this_thread::get_id());
        return WaitForSingleObject(event_.get(), 5000);
    });
    const std::thread::id waiter = waiterThread.get_future().get();
    std::this_thread::sleep_for(milliseconds(50));
    ringAfter(milliseconds(10));
    EXPECT_EQ(waited.get(), WAIT_OBJECT_0);
    EXPECT_EQ(ringer_.thread, waiter);
    EXPECT_NE(ringer_.thread, tester);
}

TEST_F(WaitedLoopTest, ASignalFromAnotherThreadEndsAWaitThatRunsIt)
{
    std::future<DWORD> waited = std::async(std::launch::async, [this] { return WaitForSingleObject(event_.get(), 5000); });
    std::this_thread::sleep_for(milliseconds(50));
    SetEvent(event_.get());
    EXPECT_EQ(waited.get(), WAIT_OBJECT_0);
}

// Retiring returns once the waiter has left the loop; the wait goes on without it, and ends
// when the event is signalled.
TEST_F(WaitedLoopTest, RetiringItEndsItsRunAndTheWaitGoesOnWithoutIt)
{
    ringAfter(milliseconds(60'000));
    std::future<DWORD> waited = std::async(std::launch::async, [this] { return WaitForSingleObject(event_.get(), 5000); });
    std::this_thread::sleep_for(milliseconds(50));
    loop_->retire();
    EXPECT_TRUE(loop_->retired());
    SetEvent(event_.get());
    EXPECT_EQ(waited.get(), WAIT_OBJECT_0);
    EXPECT_FALSE(ringer_.rang.load());
}

TEST_F(WaitedLoopTest, ItsOwnRunsEndWhenDoneOrAtTheDeadline)
{
    ringAfter(milliseconds(20));
    const auto deadline = WaitedLoop::Clock::now() + milliseconds(5000);
    EXPECT_TRUE(loop_->runUntil([this] { return ringer_.rang.load(); }, deadline, milliseconds(1000)));
    EXPECT_EQ(ringer_.thread, std::this_thread::get_id());
    EXPECT_FALSE(loop_->runUntil([] { return false; }, WaitedLoop::Clock::now() + milliseconds(30), milliseconds(10)));
}

} // namespace
} // namespace sonwick::platform::pipewire
