#include "platform/linux/window.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <dlfcn.h>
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
//
// libxcb is loaded for each call and unloaded after it, not linked: only --window needs it,
// and a program linked against it maps it, and the libraries it brings (libXau, libXdmcp,
// libbsd, libmd), for its whole run: about 0.3 MB of resident memory in every capture,
// measured (bench/README.md). Its headers still give every call its type. A library that
// cannot be loaded leaves no window to find, as a missing display does.
namespace {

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

// The calls made into libxcb.
struct XcbCalls {
    decltype(&::xcb_connect) connect = nullptr;
    decltype(&::xcb_disconnect) disconnect = nullptr;
    decltype(&::xcb_connection_has_error) connectionHasError = nullptr;
    decltype(&::xcb_get_window_attributes) getWindowAttributes = nullptr;
    decltype(&::xcb_get_window_attributes_reply) getWindowAttributesReply = nullptr;
    decltype(&::xcb_intern_atom) internAtom = nullptr;
    decltype(&::xcb_intern_atom_reply) internAtomReply = nullptr;
    decltype(&::xcb_get_property) getProperty = nullptr;
    decltype(&::xcb_get_property_reply) getPropertyReply = nullptr;
    decltype(&::xcb_get_property_value_length) getPropertyValueLength = nullptr;
    decltype(&::xcb_get_property_value) getPropertyValue = nullptr;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

bool resolveAll(void* library, XcbCalls& xcb)
{
    return resolve(library, "xcb_connect", xcb.connect) && resolve(library, "xcb_disconnect", xcb.disconnect) &&
           resolve(library, "xcb_connection_has_error", xcb.connectionHasError) &&
           resolve(library, "xcb_get_window_attributes", xcb.getWindowAttributes) &&
           resolve(library, "xcb_get_window_attributes_reply", xcb.getWindowAttributesReply) &&
           resolve(library, "xcb_intern_atom", xcb.internAtom) &&
           resolve(library, "xcb_intern_atom_reply", xcb.internAtomReply) &&
           resolve(library, "xcb_get_property", xcb.getProperty) &&
           resolve(library, "xcb_get_property_reply", xcb.getPropertyReply) &&
           resolve(library, "xcb_get_property_value_length", xcb.getPropertyValueLength) &&
           resolve(library, "xcb_get_property_value", xcb.getPropertyValue);
}

template <typename Reply>
using ReplyOwner = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyOwner<Reply> owned(Reply* reply)
{
    return ReplyOwner<Reply>(reply, &std::free);
}

// A connection to the display, with the library that speaks to it, for one call.
class DisplayConnection {
public:
    DisplayConnection() { open(); }
    ~DisplayConnection()
    {
        // A failed connection is still an object that must be disconnected.
        if (connection_ != nullptr)
            xcb_.disconnect(connection_);
        if (library_ != nullptr)
            ::dlclose(library_);
    }
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;

    bool connected() const { return connection_ != nullptr && xcb_.connectionHasError(connection_) == 0; }

    bool windowExists(xcb_window_t id) const
    {
        xcb_generic_error_t* error = nullptr;
        const auto attributes = owned(
            xcb_.getWindowAttributesReply(connection_, xcb_.getWindowAttributes(connection_, id), &error));
        std::free(error);
        return attributes != nullptr;
    }

    // The process that set the window's _NET_WM_PID, 0 when it set none.
    DWORD declaredOwner(xcb_window_t id) const
    {
        const xcb_atom_t pidAtom = existingAtom("_NET_WM_PID", 11);
        if (pidAtom == XCB_ATOM_NONE)
            return 0;
        const auto property = owned(xcb_.getPropertyReply(
            connection_, xcb_.getProperty(connection_, 0, id, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (!property || property->type != XCB_ATOM_CARDINAL || property->format != 32 ||
            xcb_.getPropertyValueLength(property.get()) != 4)
            return 0;
        return *static_cast<const std::uint32_t*>(xcb_.getPropertyValue(property.get()));
    }

private:
    // libxcb writes a server's reason for refusing a connection (no authorisation, for one)
    // straight to descriptor 2, where the tool's callers expect the tool's own lines only.
    // Windows are looked up while the command line is read, before the tool starts any thread,
    // so nothing else writes to standard error while it is pointed away.
    void open()
    {
        // libxcb finds no display without one named; the library is not worth loading then.
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0')
            return;
        library_ = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr || !resolveAll(library_, xcb_))
            return;
        const SilencedStandardError silenced;
        connection_ = xcb_.connect(nullptr, nullptr);
    }

    xcb_atom_t existingAtom(const char* name, std::uint16_t length) const
    {
        const auto reply =
            owned(xcb_.internAtomReply(connection_, xcb_.internAtom(connection_, 1, length, name), nullptr));
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    void* library_ = nullptr;
    XcbCalls xcb_;
    xcb_connection_t* connection_ = nullptr;
};

// X11 window ids are 32-bit protocol values; a larger handle cannot name one.
bool windowIdOf(HWND handle, xcb_window_t& id)
{
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value > 0xffffffffu)
        return false;
    id = static_cast<xcb_window_t>(value);
    return true;
}

} // namespace

BOOL IsWindow(HWND handle)
{
    xcb_window_t id = 0;
    if (!windowIdOf(handle, id))
        return FALSE;
    const DisplayConnection display;
    if (!display.connected())
        return FALSE;
    return display.windowExists(id) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND handle, LPDWORD processId)
{
    xcb_window_t id = 0;
    if (!windowIdOf(handle, id))
        return 0;
    const DisplayConnection display;
    if (!display.connected() || !display.windowExists(id))
        return 0;
    const DWORD owner = display.declaredOwner(id);
    if (owner == 0)
        return 0;
    if (processId != nullptr)
        *processId = owner;
    // Linux has no separate id for a window's thread; the owner's main thread shares its pid.
    return owner;
}
