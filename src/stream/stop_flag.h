#pragma once
#include <atomic>
#include <cstdint>

namespace sonwick {

// Set to 1, once, by the stop watcher when standard input ends; read by the capture loop before
// each wait. Never cleared by the tool.
extern std::atomic<std::int32_t> g_stop;

} // namespace sonwick
