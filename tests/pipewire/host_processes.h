#pragma once
// Processes as the host's /proc shows them, for tests that need to know where a player runs.
#include <vector>

namespace sonwick::test {

// The process's pid in each pid namespace it is in, the host's first (/proc/<pid>/status
// NSpid); empty when the process is gone.
std::vector<long> namespacePids(long pid);

// The processes under root (its children, theirs, and so on), by their host pids.
std::vector<long> descendantsOf(long root);

} // namespace sonwick::test
