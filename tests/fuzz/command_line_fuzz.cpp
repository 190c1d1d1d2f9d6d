// Feeds arbitrary argument vectors to the command-line stage. Whatever the vector, the stage
// must end in one of its verdicts without crashing: the usage line (status 1), a target line
// (status 3), or an accepted target with a pid that is not 0. It must write nothing to
// standard output, which belongs to the sample stream.
//
// The input is the arguments after the program name, each ended by a NUL byte (the last
// needs none).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/command_line.h"

namespace {

std::vector<std::string> argumentsOf(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments{"brivane-sonwick"};
    if (size == 0)
        return arguments;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (data[size - 1] != 0)
        arguments.push_back(current);
    return arguments;
}

long standardOutputSize()
{
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) != 0)
        return -1;
    return static_cast<long>(status.st_size);
}

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "command_line_fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Standard output goes to an empty file of its own, so that any byte written to it shows.
    std::FILE* capture = std::tmpfile();
    check(capture != nullptr && ::dup2(::fileno(capture), STDOUT_FILENO) == STDOUT_FILENO,
          "cannot capture standard output");
    // Without a display every window lookup answers at once; with one, each --window in an
    // input would cost a round trip to the X server.
    ::unsetenv("DISPLAY");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string> arguments = argumentsOf(data, size);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    const sonwick::CommandLineOutcome outcome =
        sonwick::readCommandLine(static_cast<int>(arguments.size()), argv.data());
    if (outcome.verdict == sonwick::CommandLineVerdict::accepted) {
        check(outcome.target.pid != 0, "accepted a target with pid 0");
    } else {
        const int status = sonwick::exitStatusOf(outcome.verdict);
        check(status == 1 || status == 3, "a verdict with a status other than 1 or 3");
    }
    check(standardOutputSize() == 0, "the command-line stage wrote to standard output");
    return 0;
}
