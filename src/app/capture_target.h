#pragma once
#include "platform/audio.h"

namespace sonwick {

// The values are the audio service's own PROCESS_LOOPBACK_MODE values.
enum class LoopbackMode : DWORD {
    includeTree = PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE,
    excludeTree = PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE,
};

struct CaptureTarget {
    DWORD pid = 0; // never 0 once accepted
    LoopbackMode mode = LoopbackMode::includeTree;
};

} // namespace sonwick
