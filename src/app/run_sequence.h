#pragma once
#include "app/capture_target.h"

namespace sonwick {

// Captures target until standard input ends or standard output stops taking blocks, then tears
// the capture down and returns exit status 0. Failures while setting up end the process.
int runCapture(const CaptureTarget& target);

} // namespace sonwick
