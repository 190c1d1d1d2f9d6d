/*
 * Runs a thread that sleeps in poll on a monotonic timerfd and an eventfd, and sets the stored
 * event each time the timer expires. start opens both descriptors before it starts the thread.
 * arm, armAfter and disarm reprogram the timer from other threads while the thread polls, and the
 * thread reads setEvent's atomic handle at each ring. The destructor signals the eventfd and joins
 * before it closes either descriptor.
 */
#include "platform/linux/pipewire/reader_alarm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

namespace sonwick::platform::pipewire {

std::unique_ptr<ReaderAlarm> ReaderAlarm::start(std::chrono::milliseconds interval)
{
    std::unique_ptr<ReaderAlarm> alarm(new (std::nothrow) ReaderAlarm(interval));
    if (alarm == nullptr)
        return nullptr;
    alarm->timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    alarm->stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Returning null destroys the alarm, and its destructor closes whichever descriptor did open;
    // running_ is still false, so no join is attempted.
    if (alarm->timer_ < 0 || alarm->stop_ < 0)
        return nullptr;
    alarm->running_ = pthread_create(&alarm->thread_, nullptr, run, alarm.get()) == 0;
    if (!alarm->running_)
        return nullptr;
    return alarm;
}

ReaderAlarm::~ReaderAlarm()
{
    if (running_) {
        const std::uint64_t one = 1;
        // An eventfd write of 1 cannot fail short of overflowing its counter.
        [[maybe_unused]] const ssize_t written = write(stop_, &one, sizeof one);
        // Joining before the closes below keeps the thread from polling descriptors that are
        // already closed.
        pthread_join(thread_, nullptr);
    }
    if (timer_ >= 0)
        close(timer_);
    if (stop_ >= 0)
        close(stop_);
}

namespace {

timespec timespecOf(std::chrono::nanoseconds duration)
{
    // The duration is clamped to at least 1 ns, since an all-zero it_value disarms a timerfd. For
    // example, 1500 ms is 1,500,000,000 ns, which gives tv_sec 1 and tv_nsec 500,000,000.
    const std::int64_t nanoseconds = std::max<std::int64_t>(duration.count(), 1);
    timespec span{};
    span.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
    span.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    return span;
}

} // namespace

void ReaderAlarm::arm() { armAfter(interval_); }

void ReaderAlarm::armAfter(std::chrono::nanoseconds first)
{
    const itimerspec when{timespecOf(interval_), timespecOf(first)};
    timerfd_settime(timer_, 0, &when, nullptr);
}

void ReaderAlarm::disarm()
{
    const itimerspec never{};
    timerfd_settime(timer_, 0, &never, nullptr);
}

void* ReaderAlarm::run(void* alarm)
{
    static_cast<ReaderAlarm*>(alarm)->ringUntilStopped();
    return nullptr;
}

void ReaderAlarm::ringUntilStopped()
{
    pollfd fds[2] = {{timer_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop is checked before the timer, so it wins when both are ready in the same poll.
        if ((fds[1].revents & POLLIN) != 0)
            return;
        std::uint64_t expirations = 0;
        // Reading drains the expiration count, so several missed intervals ring only once and poll
        // does not return again at once.
        if ((fds[0].revents & POLLIN) != 0 && read(timer_, &expirations, sizeof expirations) > 0) {
            if (const HANDLE event = event_.load(std::memory_order_acquire))
                SetEvent(event);
        }
    }
}

} // namespace sonwick::platform::pipewire
