#include "tool_run.h"

#include <gtest/gtest.h>

#include "pipewire_session.h"
#include "tone_analysis.h"

namespace sonwick::test {
namespace {

// The tool ends at its next look at the stop flag: after the next packet, or after at most
// 500 ms of waiting and 500 ms of silence written. These only keep a test from hanging.
constexpr milliseconds kStopBound{2000};
constexpr milliseconds kFirstOutputBound{10000};

} // namespace

std::size_t bytesFor(double seconds) { return static_cast<std::size_t>(seconds * 100) * kBlockBytes; }

Capture::Capture(const std::string& option, long pid)
{
    ChildOptions options;
    options.arguments = {option, std::to_string(pid)};
    options.environment = sessionEnvironment();
    tool_ = ChildProcess::start(toolPath(), options);
}

std::string Capture::record(double seconds)
{
    // The output starts a few hundred milliseconds after the tool; after that it comes in time.
    const milliseconds bound = kFirstOutputBound + milliseconds(static_cast<long>(seconds * 2000));
    std::string taken = tool_->readOutput(bytesFor(seconds), bound);
    output_ += taken;
    return taken;
}

std::string Capture::takeArrived()
{
    std::string taken = tool_->readOutput(tool_->pendingOutput(), milliseconds(0));
    output_ += taken;
    return taken;
}

ToolRun Capture::stop()
{
    ToolRun run;
    tool_->closeInput();
    run.status = tool_->wait(kStopBound);
    output_ += tool_->readAllOutput(milliseconds(1000));
    run.output = output_;
    run.error = tool_->errorOutput();
    return run;
}

ToolRun captureFor(const std::string& option, long pid, double seconds)
{
    Capture capture(option, pid);
    if (!capture.started())
        return ToolRun{std::nullopt, "", "the tool did not start"};
    capture.record(seconds);
    return capture.stop();
}

void expectCleanEnd(const ToolRun& run)
{
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.output.size() % kBlockBytes, 0u) << run.output.size();
}

} // namespace sonwick::test
