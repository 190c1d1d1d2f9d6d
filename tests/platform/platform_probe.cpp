// A program that exercises one call of the platform layer in a process of its own, so that
// a test can give it a standard input of its choosing or run it as another user, and read
// what the layer answered on standard output.
//   platform_probe read-stdin      reads standard input as the stop watcher does, printing
//                                  "read <count>" per successful read and "failed" for a
//                                  failed one, until either ends it
//   platform_probe open-process N  prints "opened" or "not found" for process id N
#include <cstdio>
#include <cstring>

#include "platform/crt.h"
#include "platform/kernel.h"

namespace {

int readStandardInput()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[64];
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(input, buffer, sizeof buffer, &count, nullptr)) {
            std::printf("failed\n");
            return 0;
        }
        std::printf("read %lu\n", static_cast<unsigned long>(count));
        std::fflush(stdout);
        if (count == 0)
            return 0;
    }
}

int openProcess(const char* id)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, crtStrtoul(id, nullptr, 10));
    if (process == nullptr) {
        std::printf("not found\n");
        return 0;
    }
    std::printf("opened\n");
    return CloseHandle(process) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "read-stdin") == 0)
        return readStandardInput();
    if (argc == 3 && std::strcmp(argv[1], "open-process") == 0)
        return openProcess(argv[2]);
    std::fprintf(stderr, "usage: platform_probe read-stdin | open-process <pid>\n");
    return 64;
}
