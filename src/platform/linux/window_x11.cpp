#include "platform/linux/window.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

// A window handle is an X11 window id on the display the environment names; without a display
// there are no windows. Each call opens its own connection: the tool asks about a window once
// or twice at start, and keeps nothing open afterwards.
//
// The protocol is spoken through libxcb rather than Xlib: Xlib ends the process from its
// default I/O error handler when the server goes away mid-call, and reports protocol errors
// through a handler that is global to the process.
namespace {

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

template <typename Reply>
using ReplyOwner = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyOwner<Reply> owned(Reply* reply)
{
    return ReplyOwner<Reply>(reply, &std::free);
}

// Points descriptor 2 at /dev/null until the scope ends.
class SilencedStandardError {
public:
    SilencedStandardError()
        : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)), null_(::open("/dev/null", O_WRONLY | O_CLOEXEC))
    {
        if (saved_ >= 0 && null_ >= 0)
            ::dup2(null_, STDERR_FILENO);
    }
    ~SilencedStandardError()
    {
        if (saved_ >= 0 && null_ >= 0)
            ::dup2(saved_, STDERR_FILENO);
        if (saved_ >= 0)
            ::close(saved_);
        if (null_ >= 0)
            ::close(null_);
    }
    SilencedStandardError(const SilencedStandardError&) = delete;
    SilencedStandardError& operator=(const SilencedStandardError&) = delete;

private:
    const int saved_;
    const int null_;
};

// libxcb writes a server's reason for refusing a connection (no authorisation, for one)
// straight to descriptor 2, where the tool's callers expect the tool's own lines only. Windows
// are looked up while the command line is read, before the tool starts any thread, so nothing
// else writes to standard error while it is pointed away.
Connection connectToDisplay()
{
    xcb_connection_t* connection = nullptr;
    {
        const SilencedStandardError silenced;
        connection = xcb_connect(nullptr, nullptr);
    }
    // A failed connection is still an object that must be disconnected.
    Connection owner(connection);
    if (xcb_connection_has_error(connection) != 0)
        return nullptr;
    return owner;
}

// X11 window ids are 32-bit protocol values; a larger handle cannot name one.
bool windowIdOf(HWND handle, xcb_window_t& id)
{
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value > 0xffffffffu)
        return false;
    id = static_cast<xcb_window_t>(value);
    return true;
}

bool windowExists(xcb_connection_t* connection, xcb_window_t id)
{
    xcb_generic_error_t* error = nullptr;
    const auto attributes = owned(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, id), &error));
    std::free(error);
    return attributes != nullptr;
}

xcb_atom_t existingAtom(xcb_connection_t* connection, const char* name, std::uint16_t length)
{
    const auto reply = owned(xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, length, name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The process that set the window's _NET_WM_PID, 0 when it set none.
DWORD declaredOwner(xcb_connection_t* connection, xcb_window_t id)
{
    const xcb_atom_t pidAtom = existingAtom(connection, "_NET_WM_PID", 11);
    if (pidAtom == XCB_ATOM_NONE)
        return 0;
    const auto property = owned(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, id, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!property || property->type != XCB_ATOM_CARDINAL || property->format != 32 ||
        xcb_get_property_value_length(property.get()) != 4)
        return 0;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
}

} // namespace

BOOL IsWindow(HWND handle)
{
    xcb_window_t id = 0;
    if (!windowIdOf(handle, id))
        return FALSE;
    const Connection connection = connectToDisplay();
    if (!connection)
        return FALSE;
    return windowExists(connection.get(), id) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND handle, LPDWORD processId)
{
    xcb_window_t id = 0;
    if (!windowIdOf(handle, id))
        return 0;
    const Connection connection = connectToDisplay();
    if (!connection || !windowExists(connection.get(), id))
        return 0;
    const DWORD owner = declaredOwner(connection.get(), id);
    if (owner == 0)
        return 0;
    if (processId != nullptr)
        *processId = owner;
    // Linux has no separate id for a window's thread; the owner's main thread shares its pid.
    return owner;
}
