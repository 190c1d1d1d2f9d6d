// Events and waits as the capture code relies on them: the handler's manual-reset doneEvent
// and the capture loop's auto-reset packetEvent.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/kernel.h"
#include "owned_event.h"

namespace {

using Clock = std::chrono::steady_clock;

using Event = sonwick::testing::OwnedEvent;

TEST(ManualResetEvent, StaysSignalledForEveryWaitUntilReset)
{
    const Event event(TRUE, FALSE);
    ASSERT_NE(event.get(), nullptr);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(ManualResetEvent, CreatedSignalledWhenAsked)
{
    const Event event(TRUE, TRUE);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST(AutoResetEvent, IsResetByTheWaitThatSeesIt)
{
    const Event event(FALSE, FALSE);
    ASSERT_NE(event.get(), nullptr);
    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(AutoResetEvent, SignalsThatComeBeforeAWaitCountOnce)
{
    const Event event(FALSE, FALSE);
    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(AutoResetEvent, CreatedSignalledServesOneWait)
{
    const Event event(FALSE, TRUE);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(TimedWait, ReturnsTimeoutNoEarlierThanAsked)
{
    const Event event(FALSE, FALSE);
    const auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event.get(), 120), WAIT_TIMEOUT);
    // Windows' own timer may end a wait up to one tick (15.6 ms) early.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(TimedWait, FailsOnANullHandle)
{
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(nullptr, 50), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(nullptr));
}

struct Signalling {
    HANDLE started;
    HANDLE release;
    HANDLE done;
};

DWORD WINAPI signalWhenReleased(LPVOID parameter)
{
    const auto* signalling = static_cast<const Signalling*>(parameter);
    SetEvent(signalling->started);
    if (WaitForSingleObject(signalling->release, 10000) == WAIT_OBJECT_0)
        SetEvent(signalling->done);
    return 0;
}

TEST(Thread, RunsAtOnceWithItsArgumentAndWakesAWaiter)
{
    const Event started(TRUE, FALSE);
    const Event release(FALSE, FALSE);
    const Event done(FALSE, FALSE);
    Signalling signalling{started.get(), release.get(), done.get()};
    const HANDLE thread = CreateThread(nullptr, 0, signalWhenReleased, &signalling, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread is never joined: the tool leaves its watcher running; closing the handle
    // must not end or wait for it.
    EXPECT_TRUE(CloseHandle(thread));

    ASSERT_EQ(WaitForSingleObject(started.get(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(done.get(), 50), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(release.get()));
    EXPECT_EQ(WaitForSingleObject(done.get(), INFINITE), WAIT_OBJECT_0);
}

struct Handoff {
    HANDLE event;
    int rounds;
};

DWORD WINAPI signalEachRound(LPVOID parameter)
{
    const auto* handoff = static_cast<const Handoff*>(parameter);
    for (int round = 0; round < handoff->rounds; ++round)
        SetEvent(handoff->event);
    return 0;
}

// An auto-reset event signalled from another thread as fast as it can: every wait that
// returns WAIT_OBJECT_0 consumed a signal, and the last signal is never lost.
TEST(AutoResetEvent, SignalsFromAnotherThreadAreNeverLost)
{
    const Event event(FALSE, FALSE);
    Handoff handoff{event.get(), 20000};
    const HANDLE thread = CreateThread(nullptr, 0, signalEachRound, &handoff, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    CloseHandle(thread);
    int wakes = 0;
    while (wakes <= handoff.rounds && WaitForSingleObject(event.get(), 2000) == WAIT_OBJECT_0)
        ++wakes;
    EXPECT_GE(wakes, 1);
    EXPECT_LE(wakes, handoff.rounds);
}

struct Publication {
    HANDLE event;
    int value; // written by the setter alone, read by the waiter once its wait has returned
};

DWORD WINAPI publishThenSignal(LPVOID parameter)
{
    auto* publication = static_cast<Publication*>(parameter);
    publication->value = 42;
    SetEvent(publication->event);
    return 0;
}

// The handler publishes its outcome to the set-up through doneEvent: what the setter wrote
// before SetEvent must be seen by the waiter whose wait it ended, whatever the reset kind.
// Under the thread sanitizer a missing order shows as a race on value.
TEST(EventWait, PublishesWhatTheSetterWroteBefore)
{
    for (const BOOL manualReset : {TRUE, FALSE}) {
        // Like the handler's doneEvent, the event is never closed: the setter is not joined
        // and may still be returning from SetEvent when the wait ends.
        const HANDLE event = CreateEventW(nullptr, manualReset, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        static Publication publications[2];
        Publication& publication = publications[manualReset ? 0 : 1];
        publication = {event, 0};
        const HANDLE thread = CreateThread(nullptr, 0, publishThenSignal, &publication, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(publication.value, 42) << (manualReset ? "manual reset" : "auto reset");
        CloseHandle(thread);
    }
}

} // namespace
