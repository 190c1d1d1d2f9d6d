/*
 * Turns the argument list into a verdict and a capture target, and maps each verdict to an exit
 * status and a message. readCommandLine reads option and value pairs left to right. It looks up a
 * window's owning process as soon as that pair is read, and later pairs overwrite the target. Only
 * after the walk does it reject a zero pid or an included process that cannot be opened.
 * reportCommandLineProblem handles non-accepted verdicts and takes its status from exitStatusOf.
 */
#include "app/command_line.h"

#include <cstdio>
#include <cstring>

#include "app/diagnostics.h"
#include "app/exit_status.h"
#include "platform/crt.h"
#include "platform/kernel.h"
#include "platform/window.h"

namespace sonwick {
namespace {

// none stands for any word that names no option, and it always ends the read with usage.
enum class Option { none, excludePid, includePid, window };

Option optionNamed(const char* word)
{
    if (std::strcmp(word, "--exclude-pid") == 0)
        return Option::excludePid;
    if (std::strcmp(word, "--include-pid") == 0)
        return Option::includePid;
    if (std::strcmp(word, "--window") == 0)
        return Option::window;
    return Option::none;
}

struct WindowOwner {
    CommandLineVerdict verdict;
    DWORD pid;
};

// The handle comes in as a 64-bit number and is narrowed to pointer width before the checks; an
// owner of 0 means no owning process was found.
WindowOwner ownerOfWindow(UINT64 handle)
{
    const HWND window = reinterpret_cast<HWND>(static_cast<UINT_PTR>(handle));
    if (!IsWindow(window))
        return {CommandLineVerdict::windowGone, 0};
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == 0)
        return {CommandLineVerdict::windowUnresolved, 0};
    return {CommandLineVerdict::accepted, owner};
}

// Only whether the open succeeds matters, so a process that exists but refuses even limited query
// rights counts as not running. The handle is closed at once.
bool processIsRunning(DWORD pid)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return false;
    CloseHandle(process);
    return true;
}

} // namespace

CommandLineOutcome readCommandLine(int argc, const char* const* argv)
{
    CommandLineOutcome outcome;
    // With no arguments the default verdict, usage, stands.
    if (argc < 2)
        return outcome;

    // Pairs start at argument 1; when the count after the program name is odd, the last pair
    // has an option and no value.
    const int pairs = argc / 2;
    for (int pair = 0; pair < pairs; ++pair) {
        const int optionIndex = 1 + 2 * pair;
        const Option option = optionNamed(argv[optionIndex]);
        // Example: argc 4 gives two pairs; the second option is at index 3 and its value would be
        // at index 4, past the end, so the verdict is usage.
        if (option == Option::none || optionIndex + 1 >= argc) {
            outcome.verdict = CommandLineVerdict::usage;
            return outcome;
        }
        const char* value = argv[optionIndex + 1];
        switch (option) {
        case Option::excludePid:
            // strtoul gives 0 for a value with no digits, which the check after the loop rejects;
            // a later pid or window pair overwrites this target.
            outcome.target = {crtStrtoul(value, nullptr, 10), LoopbackMode::excludeTree};
            break;
        case Option::includePid:
            outcome.target = {crtStrtoul(value, nullptr, 10), LoopbackMode::includeTree};
            break;
        case Option::window: {
            // The window is looked up at once, before any later pair is read.
            outcome.window = crtStrtoui64(value, nullptr, 10);
            const WindowOwner owner = ownerOfWindow(outcome.window);
            if (owner.verdict != CommandLineVerdict::accepted) {
                outcome.verdict = owner.verdict;
                return outcome;
            }
            outcome.target = {owner.pid, LoopbackMode::includeTree};
            break;
        }
        case Option::none:
            break;
        }
    }

    // A zero pid, from "0" or from a value that is no number, is judged only now, so that a
    // later pair may still replace it and a later window is still looked at first.
    if (outcome.target.pid == 0) {
        outcome.verdict = CommandLineVerdict::usage;
        return outcome;
    }
    // An excluded process need not exist; an included one must.
    if (outcome.target.mode == LoopbackMode::includeTree && !processIsRunning(outcome.target.pid)) {
        outcome.verdict = CommandLineVerdict::targetNotRunning;
        return outcome;
    }
    outcome.verdict = CommandLineVerdict::accepted;
    return outcome;
}

int exitStatusOf(CommandLineVerdict verdict)
{
    switch (verdict) {
    case CommandLineVerdict::accepted:
        return kExitCaptureEnded;
    case CommandLineVerdict::usage:
        return kExitUsage;
    case CommandLineVerdict::windowGone:
    case CommandLineVerdict::windowUnresolved:
    case CommandLineVerdict::targetNotRunning:
        return kExitTargetMissing;
    }
    // Reached only for a value outside the listed verdicts.
    return kExitUsage;
}

int reportCommandLineProblem(const CommandLineOutcome& outcome)
{
    switch (outcome.verdict) {
    case CommandLineVerdict::usage:
    case CommandLineVerdict::accepted:
        // usage ends the process with status 1, so these cases never reach the window message
        // below; accepted is handled the same as usage.
        usage();
    case CommandLineVerdict::windowGone:
        std::fprintf(stderr, "sonwick: window %llu is gone\n",
                     static_cast<unsigned long long>(outcome.window));
        break;
    case CommandLineVerdict::windowUnresolved:
        std::fprintf(stderr, "sonwick: could not resolve pid for window %llu\n",
                     static_cast<unsigned long long>(outcome.window));
        break;
    case CommandLineVerdict::targetNotRunning:
        std::fprintf(stderr, "sonwick: target pid %lu not running\n",
                     static_cast<unsigned long>(outcome.target.pid));
        break;
    }
    return exitStatusOf(outcome.verdict);
}

} // namespace sonwick
