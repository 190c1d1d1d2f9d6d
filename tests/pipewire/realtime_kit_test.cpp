// Asking RealtimeKit for real-time priority, against a stand-in for the service on a private
// bus that takes the system bus's place: what the thread asks for, the bound it puts on its
// real-time CPU time first, and how a refusal and a missing service are told apart.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <dbus/dbus.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/realtime_kit.h"

namespace sonwick::platform {
namespace {

using std::chrono::milliseconds;

// Answered for every property Get other than RTTimeUSecMax. It is below the 83 that two tests ask
// for, so those tests expect the request lowered to 20, while the test asking for 5 expects 5.
constexpr dbus_int32_t kHighestPriority = 20;
// Answered for RTTimeUSecMax. The granted test expects this thread's RLIMIT_RTTIME, soft and hard,
// to be at most this, in microseconds as that limit counts.
constexpr dbus_int64_t kCpuBound = 200000;

// A session bus of our own, named as the system bus for the test's duration.
class PrivateBus {
public:
    PrivateBus()
    {
        // With --fork the daemon prints its address and then its pid, one line each, to the pipe,
        // and its forking parent exits, leaving the daemon running after pclose.
        FILE* daemon = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (daemon == nullptr)
            return;
        char line[512];
        if (fgets(line, sizeof line, daemon) != nullptr)
            address_ = trimmed(line);
        if (fgets(line, sizeof line, daemon) != nullptr)
            pid_ = std::atoi(line);
        pclose(daemon);
        // The variable is set only when an address was read; otherwise the fixture's SetUp fails
        // each test on the empty address.
        if (!address_.empty())
            setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateBus()
    {
        // The pid is 0 when no second line was read or it did not parse, and then nothing is
        // signalled.
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (pid_ > 0)
            kill(pid_, SIGTERM);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    static std::string trimmed(const char* text)
    {
        std::string value(text);
        // Strips the newline that fgets keeps and any trailing spaces, so the address reaches
        // setenv and libdbus as printed.
        while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        return value;
    }

    std::string address_;
    int pid_ = 0;
};

// The service's part: its two properties, and MakeThreadRealtime, which it grants or refuses.
class StandInService {
public:
    StandInService(const std::string& address, bool grants) : grants_(grants)
    {
        // A private connection that this object owns, closed and unreferenced in the destructor.
        connection_ = dbus_connection_open_private(address.c_str(), nullptr);
        // Each early return leaves serving_ false, and every test that uses the service asserts
        // serving() before it calls.
        if (connection_ == nullptr || !dbus_bus_register(connection_, nullptr))
            return;
        // A dropped connection must not end the test process.
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        // With DBUS_NAME_FLAG_DO_NOT_QUEUE a name that is already owned fails at once instead of
        // waiting in a queue.
        if (dbus_bus_request_name(connection_, "org.freedesktop.RealtimeKit1", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            return;
        dbus_connection_add_filter(connection_, onMessage, this, nullptr);
        serving_ = true;
        // Dispatch runs on a thread of its own, so replies come while the test thread is in its
        // call. The 50 ms timeout bounds how long the loop takes to see stopping_, and the loop
        // also ends when dispatch reports the connection gone.
        thread_ = std::thread([this] {
            while (!stopping_.load() && dbus_connection_read_write_dispatch(connection_, 50)) {
            }
        });
    }
    ~StandInService()
    {
        // The thread is joined before the connection is closed, since its loop still uses the
        // connection.
        stopping_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    bool serving() const { return serving_; }
    dbus_uint64_t askedThread() const { return askedThread_.load(); }
    dbus_uint32_t askedPriority() const { return askedPriority_.load(); }

private:
    // Runs on the dispatch thread as a connection filter; the atomics carry what it records over
    // to the test thread.
    static DBusHandlerResult onMessage(DBusConnection* connection, DBusMessage* message, void* data)
    {
        auto* self = static_cast<StandInService*>(data);
        DBusMessage* reply = nullptr;
        if (dbus_message_is_method_call(message, DBUS_INTERFACE_PROPERTIES, "Get")) {
            const char* interface = nullptr;
            const char* name = nullptr;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                  DBUS_TYPE_INVALID);
            reply = dbus_message_new_method_return(message);
            DBusMessageIter arguments;
            DBusMessageIter variant;
            dbus_message_iter_init_append(reply, &arguments);
            // RTTimeUSecMax goes out as an int64 variant, and any other property name as an int32
            // one.
            if (std::string(name) == "RTTimeUSecMax") {
                dbus_message_iter_open_container(&arguments, DBUS_TYPE_VARIANT, "x", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &kCpuBound);
            } else {
                dbus_message_iter_open_container(&arguments, DBUS_TYPE_VARIANT, "i", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &kHighestPriority);
            }
            dbus_message_iter_close_container(&arguments, &variant);
        } else if (dbus_message_is_method_call(message, "org.freedesktop.RealtimeKit1", "MakeThreadRealtime")) {
            dbus_uint64_t thread = 0;
            dbus_uint32_t priority = 0;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &priority,
                                  DBUS_TYPE_INVALID);
            // Stored before the reply is sent, so a test that reads them after its call returned
            // sees this request's values.
            self->askedThread_.store(thread);
            self->askedPriority_.store(priority);
            // A refusal is an AccessDenied error reply, so the caller still gets an answer, unlike
            // when nobody owns the name.
            reply = self->grants_ ? dbus_message_new_method_return(message)
                                  : dbus_message_new_error(message, DBUS_ERROR_ACCESS_DENIED, "not for you");
        } else {
            // Other traffic, such as the bus's own signals to this connection, goes on to other
            // handlers.
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        dbus_connection_send(connection, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    const bool grants_;
    DBusConnection* connection_ = nullptr;
    bool serving_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<dbus_uint64_t> askedThread_{0};
    std::atomic<dbus_uint32_t> askedPriority_{0};
    std::thread thread_;
};

// libdbus reads the system bus's address once for the process: one bus serves every test.
class RealtimeKit : public ::testing::Test {
protected:
    // One daemon serves the whole suite. Each test puts a fresh service on it, or none for the
    // unreachable case.
    static void SetUpTestSuite() { bus_ = new PrivateBus(); }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(bus_->address().empty()); }

    static PrivateBus* bus_;
};

PrivateBus* RealtimeKit::bus_ = nullptr;

TEST_F(RealtimeKit, IsAskedForTheCallingThreadAtTheHighestPriorityItGrants)
{
    const StandInService service(bus_->address(), true);
    ASSERT_TRUE(service.serving());
    // Asks for 83. The service offers at most 20, so the request it records should say 20.
    EXPECT_EQ(raiseThisThreadThroughRealtimeKit(83, milliseconds(5000)), RealtimeKitAnswer::granted);
    // The request names the calling thread by its kernel thread id.
    EXPECT_EQ(service.askedThread(), static_cast<dbus_uint64_t>(syscall(SYS_gettid)));
    EXPECT_EQ(service.askedPriority(), static_cast<dbus_uint32_t>(kHighestPriority));
    rlimit bound{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &bound), 0);
    EXPECT_LE(bound.rlim_cur, static_cast<rlim_t>(kCpuBound));
    EXPECT_LE(bound.rlim_max, static_cast<rlim_t>(kCpuBound));
}

TEST_F(RealtimeKit, IsAskedForNoMoreThanTheCallerWants)
{
    const StandInService service(bus_->address(), true);
    ASSERT_TRUE(service.serving());
    EXPECT_EQ(raiseThisThreadThroughRealtimeKit(5, milliseconds(5000)), RealtimeKitAnswer::granted);
    EXPECT_EQ(service.askedPriority(), 5u);
}

TEST_F(RealtimeKit, ThatSaysNoRefuses)
{
    const StandInService service(bus_->address(), false);
    ASSERT_TRUE(service.serving());
    EXPECT_EQ(raiseThisThreadThroughRealtimeKit(83, milliseconds(5000)), RealtimeKitAnswer::refused);
    // A refusal comes only after the request reached the service, which sets it apart from the
    // unreachable case.
    EXPECT_NE(service.askedThread(), 0u);
}

TEST_F(RealtimeKit, MissingFromTheBusIsUnreachable)
{
    // Nobody owns the name here, because each earlier test's service closed its connection when it
    // was destroyed.
    EXPECT_EQ(raiseThisThreadThroughRealtimeKit(83, milliseconds(5000)), RealtimeKitAnswer::unreachable);
}

} // namespace
} // namespace sonwick::platform
