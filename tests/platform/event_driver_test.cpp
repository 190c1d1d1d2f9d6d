// Waits on an event that a driver runs: the work a thread does while it waits (on Linux, the
// capture's own node for PipeWire 1.x), and what becomes of the wait when the driver stops.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel.h"
#include "platform/linux/event_wait.h"
#include "owned_event.h"

namespace {

using sonwick::platform::EventWaitDriver;
using sonwick::platform::clearEventWaitDriver;
using sonwick::platform::setEventWaitDriver;

using Event = sonwick::testing::OwnedEvent;

// A driver whose work signals the event at its first run, if asked to, as a graph cycle that
// completes a packet does; otherwise it waits as a plain waiter would. It counts its runs and
// notes the thread they ran on.
class ScriptedDriver final : public EventWaitDriver {
public:
    ScriptedDriver(HANDLE event, bool signalsAtFirstRun, bool retired)
        : event_(event), signalsAtFirstRun_(signalsAtFirstRun), retired_(retired)
    {
    }

    Outcome waitReadable(int fd, const std::atomic<std::uint64_t>&, DWORD milliseconds) override
    {
        thread_ = std::this_thread::get_id();
        if (runs_.fetch_add(1) == 0 && signalsAtFirstRun_)
            SetEvent(event_);
        if (retired_)
            return Outcome::retired;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds));
        return ready > 0 ? Outcome::signalled : ready == 0 ? Outcome::timedOut : Outcome::failed;
    }

    int runs() const { return runs_.load(); }
    std::thread::id thread() const { return thread_; }

private:
    const HANDLE event_;
    const bool signalsAtFirstRun_;
    const bool retired_;
    std::atomic<int> runs_{0};
    std::thread::id thread_;
};

// Another thread signals the event a little later, as the graph's thread would.
std::jthread signalSoon(const Event& event)
{
    return std::jthread([handle = event.get()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SetEvent(handle);
    });
}

TEST(EventWaitDriver, RunsOnTheWaitingThreadUntilItsWorkSignalsTheEvent)
{
    const Event event;
    const auto driver = std::make_shared<ScriptedDriver>(event.get(), true, false);
    ASSERT_TRUE(setEventWaitDriver(event.get(), driver));
    EXPECT_EQ(WaitForSingleObject(event.get(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(driver->runs(), 1);
    EXPECT_EQ(driver->thread(), std::this_thread::get_id());
    // The wait took the signal, as a wait on an auto-reset event does.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(driver->runs(), 2);
}

TEST(EventWaitDriver, ASignalFromAnotherThreadEndsTheWait)
{
    const Event event;
    const auto driver = std::make_shared<ScriptedDriver>(event.get(), false, false);
    setEventWaitDriver(event.get(), driver);
    std::jthread setter = signalSoon(event);
    EXPECT_EQ(WaitForSingleObject(event.get(), 5000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(driver->runs(), 1);
}

TEST(EventWaitDriver, ItsTimeoutIsTheWaits)
{
    const Event event;
    const auto driver = std::make_shared<ScriptedDriver>(event.get(), false, false);
    setEventWaitDriver(event.get(), driver);
    EXPECT_EQ(WaitForSingleObject(event.get(), 30), WAIT_TIMEOUT);
    EXPECT_EQ(driver->runs(), 1);
}

// The driver stopped: its owner has gone. The wait goes on without it, and no later wait runs it.
TEST(EventWaitDriver, OneThatHasStoppedLeavesTheWaitToGoOnWithoutIt)
{
    const Event event;
    const auto driver = std::make_shared<ScriptedDriver>(event.get(), false, true);
    setEventWaitDriver(event.get(), driver);
    std::jthread setter = signalSoon(event);
    EXPECT_EQ(WaitForSingleObject(event.get(), 5000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(driver->runs(), 1);
}

TEST(EventWaitDriver, IsTakenOffOnlyByItsOwnClearing)
{
    const Event event;
    const auto driver = std::make_shared<ScriptedDriver>(event.get(), false, false);
    const ScriptedDriver other(event.get(), false, false);
    setEventWaitDriver(event.get(), driver);
    clearEventWaitDriver(event.get(), &other);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(driver->runs(), 1);
    clearEventWaitDriver(event.get(), driver.get());
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(driver->runs(), 1);
}

TEST(EventWaitDriver, IsRefusedForAHandleThatIsNoEvent)
{
    const Event event;
    const auto driver = std::make_shared<ScriptedDriver>(event.get(), false, false);
    EXPECT_FALSE(setEventWaitDriver(nullptr, driver));
    EXPECT_FALSE(setEventWaitDriver(GetStdHandle(STD_INPUT_HANDLE), driver));
}

} // namespace
