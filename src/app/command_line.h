#pragma once
#include "platform/types.h"

#include "app/capture_target.h"

namespace sonwick {

enum class CommandLineVerdict {
    accepted,         // target holds the process tree to capture
    usage,            // the command line cannot be used
    windowGone,       // window names no window
    windowUnresolved, // window has no owning process that could be found
    targetNotRunning, // the included process target.pid cannot be opened
};

struct CommandLineOutcome {
    CommandLineVerdict verdict = CommandLineVerdict::usage;
    CaptureTarget target;
    UINT64 window = 0; // the window handle that the verdict is about
};

// Reads the option pairs left to right; the first problem met decides the verdict. Looks up
// windows and processes but writes nothing and ends nothing, so that it can be driven by tests.
CommandLineOutcome readCommandLine(int argc, const char* const* argv);

// The exit status for a verdict other than accepted.
int exitStatusOf(CommandLineVerdict verdict);

// Acts on a verdict other than accepted: writes its line to standard error and either ends the
// process (usage) or returns the status for main to return.
int reportCommandLineProblem(const CommandLineOutcome& outcome);

} // namespace sonwick
