// libdbus-1 loaded at run time, for the portable build (loaded_library.h says why and how): each
// function of it that the layer calls (to ask RealtimeKit for real-time priority), defined here
// with the header's own signature and passed on to the library's.
#include <cstdarg>

#include <dbus/dbus.h>

#include "platform/linux/libraries/loaded_library.h"
#include "platform/linux/libraries/shared_libraries.h"

namespace sonwick::platform {
namespace {

// The functions called, each once; dbus_message_append_args, which takes its arguments as C's
// variadic calls do, goes through dbus_message_append_args_valist.
#define SONWICK_DBUS_CALLS(X)                                                                                \
    X(dbus_bus_get_private)                                                                                \
    X(dbus_connection_close)                                                                               \
    X(dbus_connection_send_with_reply_and_block)                                                           \
    X(dbus_connection_set_exit_on_disconnect)                                                              \
    X(dbus_connection_unref)                                                                               \
    X(dbus_error_free)                                                                                     \
    X(dbus_error_has_name)                                                                                 \
    X(dbus_error_init)                                                                                     \
    X(dbus_error_is_set)                                                                                   \
    X(dbus_message_append_args_valist)                                                                     \
    X(dbus_message_iter_get_arg_type)                                                                      \
    X(dbus_message_iter_get_basic)                                                                         \
    X(dbus_message_iter_init)                                                                              \
    X(dbus_message_iter_recurse)                                                                           \
    X(dbus_message_new_method_call)                                                                        \
    X(dbus_message_unref)

// One pointer for each name in SONWICK_DBUS_CALLS, typed by decltype from the libdbus header's own
// declaration, so a forwarder whose signature differs from the header fails to compile. All of
// them start null.
struct DbusCalls {
#define SONWICK_DECLARE_CALL(name) decltype(&::name) name = nullptr;
    SONWICK_DBUS_CALLS(SONWICK_DECLARE_CALL)
#undef SONWICK_DECLARE_CALL
};

// Null when libdbus-1 or any listed function is missing, otherwise the filled table. The load runs
// once, as the initialiser of a function-local static, which C++ runs a single time even if
// threads arrive together. Later calls reuse that outcome, so a failed load is not tried again.
const DbusCalls* loadedDbus()
{
    // Static, so the address handed out stays valid for the rest of the process. load resets it to
    // all nulls when a lookup fails.
    static DbusCalls calls;
    static const bool loaded = libraries::load("libdbus-1.so.3", calls, [](void* library) {
        bool all = true;
// find is evaluated before the &&, so every name is still looked up after one has failed. If any
// of the sixteen is absent, all ends false.
#define SONWICK_FIND_CALL(name) all = libraries::find(library, #name, calls.name) && all;
        SONWICK_DBUS_CALLS(SONWICK_FIND_CALL)
#undef SONWICK_FIND_CALL
        return all;
    });
    return loaded ? &calls : nullptr;
}

// Used by every forwarder below. When the library was not loaded it aborts rather than calling
// through a null pointer, so the layer must have seen dbusLibraryPresent return true first.
const DbusCalls& dbusCalls() { return libraries::required(loadedDbus()); }

} // namespace

// Asking this is what loads the library. A true answer means every forwarder below reaches a real
// function.
bool dbusLibraryPresent() { return loadedDbus() != nullptr; }

} // namespace sonwick::platform

using sonwick::platform::dbusCalls;

extern "C" {

// From here on each definition keeps the header's exact C signature, so callers compiled against
// the header bind to it. Each passes its arguments and the library's result through unchanged, and
// keeps no state of its own.
DBusConnection* dbus_bus_get_private(DBusBusType type, DBusError* error)
{
    return dbusCalls().dbus_bus_get_private(type, error);
}

void dbus_connection_close(DBusConnection* connection) { dbusCalls().dbus_connection_close(connection); }

DBusMessage* dbus_connection_send_with_reply_and_block(DBusConnection* connection, DBusMessage* message,
                                                       int timeout_milliseconds, DBusError* error)
{
    return dbusCalls().dbus_connection_send_with_reply_and_block(connection, message, timeout_milliseconds, error);
}

void dbus_connection_set_exit_on_disconnect(DBusConnection* connection, dbus_bool_t exit_on_disconnect)
{
    dbusCalls().dbus_connection_set_exit_on_disconnect(connection, exit_on_disconnect);
}

void dbus_connection_unref(DBusConnection* connection) { dbusCalls().dbus_connection_unref(connection); }

void dbus_error_free(DBusError* error) { dbusCalls().dbus_error_free(error); }

dbus_bool_t dbus_error_has_name(const DBusError* error, const char* name)
{
    return dbusCalls().dbus_error_has_name(error, name);
}

void dbus_error_init(DBusError* error) { dbusCalls().dbus_error_init(error); }

dbus_bool_t dbus_error_is_set(const DBusError* error) { return dbusCalls().dbus_error_is_set(error); }

// The va_list is passed on as received. It is not ended here, because the caller started it and
// must end it.
dbus_bool_t dbus_message_append_args_valist(DBusMessage* message, int first_arg_type, va_list var_args)
{
    return dbusCalls().dbus_message_append_args_valist(message, first_arg_type, var_args);
}

// Pairs of a type and a pointer to a value, up to DBUS_TYPE_INVALID.
dbus_bool_t dbus_message_append_args(DBusMessage* message, int first_arg_type, ...)
{
    // A variadic call's arguments cannot be passed on as they stand, so they are collected into a
    // va_list here. va_end runs only after the library has read the list, and the result is held
    // so it can be returned after that cleanup.
    va_list arguments;
    va_start(arguments, first_arg_type);
    const dbus_bool_t appended = dbusCalls().dbus_message_append_args_valist(message, first_arg_type, arguments);
    va_end(arguments);
    return appended;
}

int dbus_message_iter_get_arg_type(DBusMessageIter* iter) { return dbusCalls().dbus_message_iter_get_arg_type(iter); }

void dbus_message_iter_get_basic(DBusMessageIter* iter, void* value)
{
    dbusCalls().dbus_message_iter_get_basic(iter, value);
}

dbus_bool_t dbus_message_iter_init(DBusMessage* message, DBusMessageIter* iter)
{
    return dbusCalls().dbus_message_iter_init(message, iter);
}

void dbus_message_iter_recurse(DBusMessageIter* iter, DBusMessageIter* sub)
{
    dbusCalls().dbus_message_iter_recurse(iter, sub);
}

DBusMessage* dbus_message_new_method_call(const char* bus_name, const char* path, const char* iface,
                                          const char* method)
{
    return dbusCalls().dbus_message_new_method_call(bus_name, path, iface, method);
}

void dbus_message_unref(DBusMessage* message) { dbusCalls().dbus_message_unref(message); }

} // extern "C"
