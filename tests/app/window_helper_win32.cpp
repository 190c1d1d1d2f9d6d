// Creates a window, prints its handle in decimal and keeps it until standard input ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

// Returns on end of file or on a failed read, so a closed pipe or absent input also ends the wait.
void waitForEndOfInput()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[256];
    DWORD count = 0;
    while (ReadFile(input, buffer, sizeof buffer, &count, nullptr) && count != 0) {
    }
}

} // namespace

int main()
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"SonwickTestWindow";
    // Each failure goes to standard error with the system error code and exits with status 1,
    // before any handle is printed.
    if (RegisterClassW(&windowClass) == 0) {
        std::fprintf(stderr, "window_helper_win32: RegisterClassW failed (%lu)\n", GetLastError());
        return 1;
    }
    // Without WS_VISIBLE and with no ShowWindow call the window stays hidden; it only has to exist
    // so its handle can be named.
    const HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"sonwick test window", WS_OVERLAPPEDWINDOW,
                                        0, 0, 64, 64, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "window_helper_win32: CreateWindowExW failed (%lu)\n", GetLastError());
        return 1;
    }
    // Flushed at once so that a reader polling standard output sees the whole line before the wait
    // on input begins.
    std::printf("%llu\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
    std::fflush(stdout);
    waitForEndOfInput();
    DestroyWindow(window);
    return 0;
}
