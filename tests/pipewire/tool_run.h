#pragma once
// The tool as its callers run it, in the private session: started with a target, its output
// read as it comes, stopped by closing its input.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"

namespace sonwick::test {

// How the tool ended: its status (empty when it did not end within the bound), everything it
// wrote on its output, and its standard error.
struct ToolRun {
    std::optional<int> status;
    std::string output;
    std::string error;
};

// The output bytes of that many seconds, in whole blocks.
std::size_t bytesFor(double seconds);

class Capture {
public:
    // Starts the tool with one option ("--include-pid" or "--exclude-pid") and a pid.
    Capture(const std::string& option, long pid);

    bool started() const { return tool_ != nullptr; }
    long pid() const { return tool_->pid(); }

    // Waits for the next seconds of output (at most a generous bound, so that a tool that
    // writes nothing cannot hang the test) and returns them; the capture keeps them too.
    std::string record(double seconds);
    // Takes what has arrived without waiting for more.
    std::string takeArrived();
    // Bytes that have arrived and not been taken.
    std::size_t arrivedBytes() const { return tool_->pendingOutput(); }
    // All the output taken so far.
    const std::string& output() const { return output_; }
    // What the tool has written on its standard error so far.
    std::string errors() const { return tool_->errorOutput(); }

    // Closes the tool's input and takes the rest of its output and its ending.
    ToolRun stop();

private:
    std::unique_ptr<ChildProcess> tool_;
    std::string output_;
};

// Starts the tool, records that many seconds and stops it.
ToolRun captureFor(const std::string& option, long pid, double seconds);

// A run that ended as a caller wants: status 0, nothing on standard error, whole blocks.
void expectCleanEnd(const ToolRun& run);

} // namespace sonwick::test
