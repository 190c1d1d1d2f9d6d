#pragma once
// Runs a program as a child process with its three standard streams on pipes, so that a test
// can drive it as a caller of the tool would: feed or close its standard input, read or close
// its standard output, collect its standard error and wait for its exit status.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonwick::test {

using std::chrono::milliseconds;

enum class InputKind {
    pipe, // a pipe that the test writes to and closes
    none, // no standard input at all: the descriptor or handle is absent in the child
    file, // the file named by inputFile, opened for reading: its end is a real end of file
};

struct ChildOptions {
    std::vector<std::string> arguments; // after the program name
    // Added to (or replacing in) the test's own environment.
    std::vector<std::pair<std::string, std::string>> environment;
    InputKind input = InputKind::pipe;
    std::string inputFile; // for InputKind::file
};

class ChildProcess {
public:
    // Starts program (a host path; under Wine a Unix path is mapped to its drive). Null when
    // the program could not be started.
    static std::unique_ptr<ChildProcess> start(const std::string& program, const ChildOptions& options);

    // Kills the child if it still runs, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool writeInput(std::string_view bytes);
    void closeInput();

    // Waits until count bytes of standard output have arrived, the output has ended, or the
    // timeout has passed, and takes what is there, at most count bytes.
    std::string readOutput(std::size_t count, milliseconds timeout);
    // Waits for the end of standard output (at most timeout) and takes everything left.
    std::string readAllOutput(milliseconds timeout);
    // Bytes of standard output that have arrived and not been taken.
    std::size_t pendingOutput() const;
    // Stops taking standard output from the pipe, as a caller busy elsewhere does, and takes it
    // again: meanwhile the child's writes fill the pipe and then wait.
    void pauseReading();
    void resumeReading();
    // Stops reading and closes the test's end: the child's next write finds no reader.
    void closeOutput();

    // The exit status once the child has ended within the timeout; a child ended by a signal
    // reports 128 + the signal number.
    std::optional<int> wait(milliseconds timeout);
    void kill();

    // Standard error as collected so far; complete once wait has returned a status.
    std::string errorOutput() const;

    long pid() const;

    struct Impl;

private:
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct RunResult {
    std::optional<int> status; // empty when the child had to be killed at the timeout
    std::string output;
    std::string error;
};

// Starts program, writes input to its standard input and closes it, and collects everything
// until it ends (killed after timeout).
RunResult runToEnd(const std::string& program, const ChildOptions& options, std::string_view input,
                   milliseconds timeout);

// What a line written by fprintf to a text-mode standard error ends with on this platform.
std::string_view textNewline();

} // namespace sonwick::test
