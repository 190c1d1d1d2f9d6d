#pragma once
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/linux/audio.h"

namespace sonwick::platform::pipewire {

// Wakes the capture loop once it has waited a while in vain, so that it takes the silence that
// keeps the output in time, before its own patience runs out. The alarm rings once per interval
// from when it was last armed, and the reader arms it again each time it finds nothing ready:
// while sound comes it looks often and the alarm never rings, and while nothing comes it rings
// once per interval. Its thread sleeps in the kernel in between.
class ReaderAlarm {
public:
    // Null when the kernel's timer, the stop signal or the thread cannot be had.
    static std::unique_ptr<ReaderAlarm> start(std::chrono::milliseconds interval);
    ~ReaderAlarm();
    ReaderAlarm(const ReaderAlarm&) = delete;
    ReaderAlarm& operator=(const ReaderAlarm&) = delete;

    // The event that the alarm sets when it rings; none until set.
    void setEvent(HANDLE event) { event_.store(event, std::memory_order_release); }
    // Rings after the interval, and after each further one, unless armed again before.
    void arm();
    // Rings after first, and then after each interval, unless armed again before.
    void armAfter(std::chrono::nanoseconds first);
    void disarm();

private:
    explicit ReaderAlarm(std::chrono::milliseconds interval) : interval_(interval) {}
    static void* run(void* alarm);
    void ringUntilStopped();

    const std::chrono::milliseconds interval_;
    std::atomic<HANDLE> event_{nullptr};
    int timer_ = -1;
    int stop_ = -1;
    pthread_t thread_{};
    bool running_ = false;
};

} // namespace sonwick::platform::pipewire
