#pragma once

namespace sonwick {

// The tool's exit statuses, the whole table.
enum ExitStatus : int {
    kExitCaptureEnded = 0,  // the stop flag was seen, or a block could not be written in full
    kExitUsage = 1,         // the command line cannot be used
    kExitSetUpFailed = 2,   // a platform call needed to set up the capture failed
    kExitTargetMissing = 3, // the window is gone, its process unknown, or the included process absent
};

} // namespace sonwick
