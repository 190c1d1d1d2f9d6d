#pragma once
#include <cstdint>
#include <optional>

namespace sonwick::platform::pipewire {

// The parent of a running process, from /proc/<pid>/stat; empty when the process is gone.
std::optional<std::uint32_t> parentProcess(std::uint32_t pid);

// True when pid is root or descends from it, by the parent links as they are now.
bool isInProcessTree(std::uint32_t pid, std::uint32_t root);

} // namespace sonwick::platform::pipewire
