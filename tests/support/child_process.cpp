/*
 * Runs a child through the platform layer and keeps its standard output and standard error flowing
 * into memory. Each of the two pipes gets a PipeCollector whose thread polls readChildPipe and
 * appends to a buffer under a mutex, waking waiters through a condition variable. The test's reads
 * take from that buffer or copy it. Impl caches the exit status once wait sees it, and teardown
 * kills a child without one, stops both collector threads and then reaps the child.
 */
#include "child_process.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "child_process_platform.h"

namespace sonwick::test {
namespace {

using detail::ChildPipe;
using detail::PipeRead;

// Collects one of the child's output pipes on a thread of its own, so that the child never
// blocks on a full pipe while the test is busy elsewhere.
class PipeCollector {
public:
    // thread_ is the last member, so it starts only after the mutex, buffer and flags are built,
    // and collect never sees them uninitialised.
    PipeCollector(detail::SystemChild& child, ChildPipe pipe)
        : child_(child), pipe_(pipe), thread_([this] { collect(); })
    {
    }
    ~PipeCollector() { stop(); }
    PipeCollector(const PipeCollector&) = delete;
    PipeCollector& operator=(const PipeCollector&) = delete;

    // Returns fewer than count bytes when the wait ends by timeout or end of output; with 10 bytes
    // buffered and count 4 it returns the first 4 and leaves 6 for the next call.
    std::string take(std::size_t count, milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return buffer_.size() >= count || ended_; });
        const std::size_t taken = std::min(count, buffer_.size());
        std::string result = buffer_.substr(0, taken);
        buffer_.erase(0, taken);
        return result;
    }

    // Returns whatever is buffered even when the timeout passes before the end.
    std::string takeAll(milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return ended_; });
        return std::exchange(buffer_, {});
    }

    std::string peekAll() const
    {
        const std::lock_guard lock(mutex_);
        return buffer_;
    }

    std::size_t pending() const
    {
        const std::lock_guard lock(mutex_);
        return buffer_.size();
    }

    // Waits for the end of the pipe, at most timeout.
    void awaitEnd(milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return ended_; });
    }

    // While paused, nothing is read: the child's writes fill the pipe and then wait.
    void pause(bool paused) { paused_ = paused; }

    // The collector checks stopping_ once per loop and each platform read waits only a few
    // milliseconds, so the join returns soon; a second call finds the thread already joined.
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void collect()
    {
        char chunk[65536];
        while (!stopping_) {
            if (paused_) {
                std::this_thread::sleep_for(milliseconds(5));
                continue;
            }
            std::size_t got = 0;
            const PipeRead read = detail::readChildPipe(child_, pipe_, chunk, sizeof chunk, got);
            if (read == PipeRead::idle)
                continue;
            // The mutex is taken only after the read returns, so a waiting read never holds up
            // take or pending.
            const std::lock_guard lock(mutex_);
            if (read == PipeRead::ended) {
                ended_ = true;
                arrived_.notify_all();
                break;
            }
            buffer_.append(chunk, got);
            arrived_.notify_all();
        }
        // Also reached when stop ends the loop, so waiters in takeAll and awaitEnd wake at once
        // instead of sitting out their timeouts.
        const std::lock_guard lock(mutex_);
        ended_ = true;
        arrived_.notify_all();
    }

    detail::SystemChild& child_;
    const ChildPipe pipe_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::string buffer_;
    bool ended_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> paused_{false};
    std::thread thread_;
};

} // namespace

// child is declared before the collectors, which hold a reference to it, so it is built first and
// destroyed last.
struct ChildProcess::Impl {
    explicit Impl(detail::SystemChildPtr spawned)
        : child(std::move(spawned)), output(*child, ChildPipe::output), error(*child, ChildPipe::error)
    {
    }
    ~Impl()
    {
        // Only a child whose status wait never saw is killed; both collectors are stopped before
        // the final reap.
        if (!exitStatus)
            detail::killChild(*child);
        output.stop();
        error.stop();
        detail::waitChild(*child, milliseconds(10000));
    }

    detail::SystemChildPtr child;
    PipeCollector output;
    PipeCollector error;
    std::optional<int> exitStatus;
    bool outputClosed = false;
};

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const ChildOptions& options)
{
    detail::SystemChildPtr child = detail::spawnChild(program, options);
    if (!child)
        return nullptr;
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::make_unique<Impl>(std::move(child))));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::writeInput(std::string_view bytes) { return detail::writeChildInput(*impl_->child, bytes); }

void ChildProcess::closeInput() { detail::closeChildInput(*impl_->child); }

std::string ChildProcess::readOutput(std::size_t count, milliseconds timeout)
{
    return impl_->output.take(count, timeout);
}

std::string ChildProcess::readAllOutput(milliseconds timeout) { return impl_->output.takeAll(timeout); }

std::size_t ChildProcess::pendingOutput() const { return impl_->output.pending(); }

void ChildProcess::pauseReading() { impl_->output.pause(true); }

void ChildProcess::resumeReading() { impl_->output.pause(false); }

void ChildProcess::closeOutput()
{
    // The collector is stopped first so that its thread no longer reads the pipe being closed;
    // bytes it already took stay available to readOutput.
    impl_->output.stop();
    detail::closeChildPipe(*impl_->child, ChildPipe::output);
    impl_->outputClosed = true;
}

std::optional<int> ChildProcess::wait(milliseconds timeout)
{
    // Once a status is cached, later calls return it without waiting again.
    if (!impl_->exitStatus)
        impl_->exitStatus = detail::waitChild(*impl_->child, timeout);
    if (impl_->exitStatus) {
        // The child is gone; what it wrote to standard error is all in the pipe by now.
        impl_->error.awaitEnd(milliseconds(5000));
    }
    return impl_->exitStatus;
}

void ChildProcess::kill() { detail::killChild(*impl_->child); }

std::string ChildProcess::errorOutput() const { return impl_->error.peekAll(); }

long ChildProcess::pid() const { return detail::childPid(*impl_->child); }

RunResult runToEnd(const std::string& program, const ChildOptions& options, std::string_view input,
                   milliseconds timeout)
{
    RunResult result;
    const std::unique_ptr<ChildProcess> child = ChildProcess::start(program, options);
    if (!child) {
        result.error = "could not start " + program;
        return result;
    }
    // Input is written only to a pipe; with a file or no standard input the input argument is
    // ignored.
    if (options.input == InputKind::pipe) {
        child->writeInput(input);
        child->closeInput();
    }
    // The status comes from this first wait, so a child killed after the timeout reports no status
    // even though the second wait reaps it.
    result.status = child->wait(timeout);
    if (!result.status) {
        child->kill();
        child->wait(milliseconds(10000));
    }
    result.output = child->readAllOutput(milliseconds(5000));
    result.error = child->errorOutput();
    return result;
}

} // namespace sonwick::test
