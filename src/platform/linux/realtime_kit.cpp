#include "platform/linux/realtime_kit.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include <dbus/dbus.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/libraries/shared_libraries.h"

namespace sonwick::platform {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kObject = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";

struct ConnectionCloser {
    void operator()(DBusConnection* connection) const
    {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

class Error {
public:
    Error() { dbus_error_init(&error_); }
    ~Error() { dbus_error_free(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    DBusError* get() { return &error_; }
    bool set() const { return dbus_error_is_set(&error_) != 0; }
    // The service is not there, as against a service that said no.
    bool unreachable() const
    {
        return dbus_error_has_name(&error_, DBUS_ERROR_SERVICE_UNKNOWN) != 0 ||
               dbus_error_has_name(&error_, DBUS_ERROR_NAME_HAS_NO_OWNER) != 0 ||
               dbus_error_has_name(&error_, DBUS_ERROR_NO_REPLY) != 0 ||
               dbus_error_has_name(&error_, DBUS_ERROR_TIMEOUT) != 0 ||
               dbus_error_has_name(&error_, DBUS_ERROR_DISCONNECTED) != 0;
    }

private:
    DBusError error_;
};

// A private connection: one shared with the rest of the process would outlive us, and libdbus
// would end the process when the bus goes away.
ConnectionPtr systemBus()
{
    Error error;
    ConnectionPtr connection(dbus_bus_get_private(DBUS_BUS_SYSTEM, error.get()));
    if (connection != nullptr)
        dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    return connection;
}

// An integer property of the service, which it gives as a 32- or 64-bit number.
std::optional<std::int64_t> integerProperty(DBusConnection* bus, const char* name, int timeoutMs, bool& reached)
{
    MessagePtr call(dbus_message_new_method_call(kService, kObject, DBUS_INTERFACE_PROPERTIES, "Get"));
    if (call == nullptr)
        return std::nullopt;
    const char* interface = kInterface;
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                  DBUS_TYPE_INVALID))
        return std::nullopt;
    Error error;
    MessagePtr reply(dbus_connection_send_with_reply_and_block(bus, call.get(), timeoutMs, error.get()));
    reached = !error.unreachable();
    if (reply == nullptr)
        return std::nullopt;
    DBusMessageIter arguments;
    DBusMessageIter variant;
    if (!dbus_message_iter_init(reply.get(), &arguments) ||
        dbus_message_iter_get_arg_type(&arguments) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    dbus_message_iter_recurse(&arguments, &variant);
    switch (dbus_message_iter_get_arg_type(&variant)) {
    case DBUS_TYPE_INT32: {
        dbus_int32_t value = 0;
        dbus_message_iter_get_basic(&variant, &value);
        return value;
    }
    case DBUS_TYPE_INT64: {
        dbus_int64_t value = 0;
        dbus_message_iter_get_basic(&variant, &value);
        return value;
    }
    default:
        return std::nullopt;
    }
}

// RealtimeKit hands real-time priority only to a process whose real-time CPU time is bounded by
// no more than its own bound: a thread that then runs that long without blocking is stopped.
bool boundRealTimeCpuTime(std::int64_t microseconds)
{
    if (microseconds <= 0)
        return false;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return false;
    const auto bound = static_cast<rlim_t>(microseconds);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= bound && limit.rlim_cur <= bound)
        return true;
    limit.rlim_cur = std::min(limit.rlim_cur, bound);
    limit.rlim_max = std::min(limit.rlim_max, bound);
    return setrlimit(RLIMIT_RTTIME, &limit) == 0;
}

} // namespace

RealtimeKitAnswer raiseThisThreadThroughRealtimeKit(int priority, std::chrono::milliseconds timeout)
{
    // Without libdbus-1 (the portable build finds it at run time) there is no bus to ask on.
    if (!dbusLibraryPresent())
        return RealtimeKitAnswer::unreachable;
    const ConnectionPtr bus = systemBus();
    if (bus == nullptr)
        return RealtimeKitAnswer::unreachable;
    const int timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, timeout.count()));
    bool reached = true;
    const std::optional<std::int64_t> highest = integerProperty(bus.get(), "MaxRealtimePriority", timeoutMs, reached);
    if (!reached)
        return RealtimeKitAnswer::unreachable;
    const std::optional<std::int64_t> cpuBound = integerProperty(bus.get(), "RTTimeUSecMax", timeoutMs, reached);
    if (!highest || !cpuBound || *highest < 1 || !boundRealTimeCpuTime(*cpuBound))
        return RealtimeKitAnswer::refused;

    // As PipeWire's module does: children of a real-time thread must not inherit its priority.
    sched_param unchanged{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER | SCHED_RESET_ON_FORK, &unchanged);

    MessagePtr call(dbus_message_new_method_call(kService, kObject, kInterface, "MakeThreadRealtime"));
    if (call == nullptr)
        return RealtimeKitAnswer::refused;
    const auto thread = static_cast<dbus_uint64_t>(syscall(SYS_gettid));
    const auto granted = static_cast<dbus_uint32_t>(std::clamp<std::int64_t>(priority, 1, *highest));
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &granted,
                                  DBUS_TYPE_INVALID))
        return RealtimeKitAnswer::refused;
    Error error;
    const MessagePtr reply(dbus_connection_send_with_reply_and_block(bus.get(), call.get(), timeoutMs, error.get()));
    if (reply != nullptr)
        return RealtimeKitAnswer::granted;
    return error.unreachable() ? RealtimeKitAnswer::unreachable : RealtimeKitAnswer::refused;
}

} // namespace sonwick::platform
