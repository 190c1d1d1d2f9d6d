#include "platform/linux/pipewire/process_tree.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace sonwick::platform::pipewire {
namespace {

// Deep enough for any real tree; it only guards against a loop made by a reused pid.
constexpr int kMaxTreeDepth = 4096;

std::optional<std::string_view> readStatLine(std::uint32_t pid, char* buffer, std::size_t size)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const ssize_t length = ::read(fd, buffer, size);
    ::close(fd);
    if (length <= 0)
        return std::nullopt;
    return std::string_view(buffer, static_cast<std::size_t>(length));
}

} // namespace

std::optional<std::uint32_t> parentProcess(std::uint32_t pid)
{
    char buffer[512];
    const std::optional<std::string_view> line = readStatLine(pid, buffer, sizeof buffer);
    if (!line)
        return std::nullopt;
    // "pid (command) state ppid ...": the command may hold blanks and parentheses, so the
    // fields after it are found from its last closing parenthesis.
    const std::size_t commandEnd = line->rfind(')');
    if (commandEnd == std::string_view::npos || commandEnd + 4 >= line->size())
        return std::nullopt;
    const std::string_view afterState = line->substr(commandEnd + 4);
    std::uint32_t parent = 0;
    const auto [end, error] = std::from_chars(afterState.data(), afterState.data() + afterState.size(), parent);
    if (error != std::errc{} || end == afterState.data())
        return std::nullopt;
    return parent;
}

bool isInProcessTree(std::uint32_t pid, std::uint32_t root)
{
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
        if (pid == root)
            return true;
        if (pid <= 1)
            return false;
        const std::optional<std::uint32_t> parent = parentProcess(pid);
        if (!parent)
            return false;
        pid = *parent;
    }
    return false;
}

} // namespace sonwick::platform::pipewire
