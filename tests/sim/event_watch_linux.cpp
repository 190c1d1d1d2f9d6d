#include "event_watch.h"

#include <climits>
#include <cstring>
#include <string>

#include <dirent.h>
#include <unistd.h>

namespace sonwick::sim {
namespace {

// Events of the platform layer are eventfd descriptors, and nothing else in the simulated
// process makes one, so the event is closed once one fewer is open than when it was handed
// over. The handle itself is never followed: after CloseHandle it points to freed memory.
long openEventDescriptors()
{
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        if (std::strcmp(target, "anon_inode:[eventfd]") == 0)
            ++count;
    }
    ::closedir(directory);
    return count;
}

} // namespace

void EventWatch::watch(HANDLE event)
{
    event_ = event;
    watching_ = true;
    openAtWatch_ = openEventDescriptors();
}

const char* EventWatch::state() const
{
    if (!watching_)
        return "none";
    return openEventDescriptors() >= openAtWatch_ ? "open" : "closed";
}

} // namespace sonwick::sim
