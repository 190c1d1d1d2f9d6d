#pragma once
// What the child-process helper needs of the host system; one source file per platform.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "child_process.h"

namespace sonwick::test::detail {

struct SystemChild;

struct SystemChildDeleter {
    void operator()(SystemChild* child) const;
};
using SystemChildPtr = std::unique_ptr<SystemChild, SystemChildDeleter>;

enum class ChildPipe { output, error };
enum class PipeRead { data, idle, ended };

SystemChildPtr spawnChild(const std::string& program, const ChildOptions& options);
bool writeChildInput(SystemChild& child, std::string_view bytes);
void closeChildInput(SystemChild& child);
// Reads what is there, waiting a few milliseconds at most, so that a reader can be stopped.
PipeRead readChildPipe(SystemChild& child, ChildPipe pipe, char* buffer, std::size_t size, std::size_t& got);
void closeChildPipe(SystemChild& child, ChildPipe pipe);
std::optional<int> waitChild(SystemChild& child, std::chrono::milliseconds timeout);
void killChild(SystemChild& child);
long childPid(const SystemChild& child);

} // namespace sonwick::test::detail
