#include "platform/linux/window.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

// A window handle is an X11 window id on the display the environment names; without a display
// there are no windows. Each call opens its own connection: the tool asks about a window once
// or twice at start, and keeps nothing open afterwards.
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayConnection = std::unique_ptr<Display, DisplayCloser>;

struct PropertyFree {
    void operator()(unsigned char* data) const { XFree(data); }
};

int ignoreProtocolError(Display*, XErrorEvent*) { return 0; }

// Xlib's default handler ends the process on a protocol error, such as BadWindow for an id
// that names no window; while this scope lives, errors only make the calls fail.
class SwallowedProtocolErrors {
public:
    SwallowedProtocolErrors() : previous_(XSetErrorHandler(ignoreProtocolError)) {}
    ~SwallowedProtocolErrors() { XSetErrorHandler(previous_); }
    SwallowedProtocolErrors(const SwallowedProtocolErrors&) = delete;
    SwallowedProtocolErrors& operator=(const SwallowedProtocolErrors&) = delete;

private:
    int (*previous_)(Display*, XErrorEvent*);
};

// X11 window ids are 32-bit protocol values; a larger handle cannot name one.
bool windowIdOf(HWND handle, Window& id)
{
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value > 0xffffffffu)
        return false;
    id = static_cast<Window>(value);
    return true;
}

bool windowExists(Display* display, Window id)
{
    XWindowAttributes attributes{};
    const Status status = XGetWindowAttributes(display, id, &attributes);
    XSync(display, False);
    return status != 0;
}

} // namespace

BOOL IsWindow(HWND handle)
{
    Window id = 0;
    if (!windowIdOf(handle, id))
        return FALSE;
    const DisplayConnection display(XOpenDisplay(nullptr));
    if (!display)
        return FALSE;
    const SwallowedProtocolErrors errors;
    return windowExists(display.get(), id) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND handle, LPDWORD processId)
{
    Window id = 0;
    if (!windowIdOf(handle, id))
        return 0;
    const DisplayConnection display(XOpenDisplay(nullptr));
    if (!display)
        return 0;
    const SwallowedProtocolErrors errors;
    if (!windowExists(display.get(), id))
        return 0;

    const Atom pidAtom = XInternAtom(display.get(), "_NET_WM_PID", True);
    if (pidAtom == None)
        return 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* raw = nullptr;
    const int status = XGetWindowProperty(display.get(), id, pidAtom, 0, 1, False, XA_CARDINAL,
                                          &type, &format, &count, &remaining, &raw);
    const std::unique_ptr<unsigned char, PropertyFree> data(raw);
    if (status != Success || type != XA_CARDINAL || format != 32 || count != 1 || !data)
        return 0;
    // Format-32 properties arrive as an array of C longs, whatever long's width.
    long owner = 0;
    std::memcpy(&owner, data.get(), sizeof owner);
    const auto pid = static_cast<DWORD>(owner);
    if (pid == 0)
        return 0;
    if (processId != nullptr)
        *processId = pid;
    // Linux has no separate id for a window's thread; the owner's main thread shares its pid.
    return pid;
}
