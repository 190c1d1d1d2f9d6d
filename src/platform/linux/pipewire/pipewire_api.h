#pragma once
// libpipewire as this layer uses it. Its C macros cast the C way and build compound literals,
// which the project's warnings refuse in C++: they are let through here, each wrapped in a
// function, so that no other file of the layer expands one. The owners below free each
// object with its own destroy call.
#include <cstdint>
#include <memory>

#include <pthread.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wshadow"
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/pod/builder.h>
#include <spa/support/thread.h>

namespace sonwick::platform::pipewire {

inline void addCoreListener(pw_core* core, spa_hook* hook, const pw_core_events* events, void* data)
{
    pw_core_add_listener(core, hook, events, data);
}

inline int syncCore(pw_core* core, int seq) { return pw_core_sync(core, PW_ID_CORE, seq); }

inline void addRegistryListener(pw_registry* registry, spa_hook* hook, const pw_registry_events* events,
                                void* data)
{
    pw_registry_add_listener(registry, hook, events, data);
}

inline pw_proxy* bindClient(pw_registry* registry, std::uint32_t id)
{
    return static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
}

inline void addClientListener(pw_proxy* client, spa_hook* hook, const pw_client_events* events, void* data)
{
    pw_client_add_listener(reinterpret_cast<pw_client*>(client), hook, events, data);
}

inline pw_proxy* bindNode(pw_registry* registry, std::uint32_t id)
{
    return static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
}

inline void addNodeListener(pw_proxy* node, spa_hook* hook, const pw_node_events* events, void* data)
{
    pw_node_add_listener(reinterpret_cast<pw_node*>(node), hook, events, data);
}

// Asks for the node's negotiated format now and whenever it changes.
inline void subscribeNodeFormat(pw_proxy* node)
{
    std::uint32_t ids[] = {SPA_PARAM_Format};
    pw_node_subscribe_params(reinterpret_cast<pw_node*>(node), ids, 1);
}

inline pw_proxy* bindMetadata(pw_registry* registry, std::uint32_t id)
{
    return static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
}

inline void addMetadataListener(pw_proxy* metadata, spa_hook* hook, const pw_metadata_events* events, void* data)
{
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata), hook, events, data);
}

// Has the daemon suspend the node: its ports lose their formats, and it starts again, set up
// afresh, once something runs it.
inline void suspendNode(pw_proxy* node)
{
    const spa_command command = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
    pw_node_send_command(reinterpret_cast<pw_node*>(node), &command);
}

inline void addLinkListener(pw_proxy* link, spa_hook* hook, const pw_link_events* events, void* data)
{
    pw_link_add_listener(reinterpret_cast<pw_link*>(link), hook, events, data);
}

// The channel positions of a raw audio format, by their short names ("FL", "MONO"); false when
// the pod is no raw audio format.
template <class Add>
bool forEachChannelOf(const spa_pod* format, Add add)
{
    spa_audio_info_raw info{};
    if (format == nullptr || spa_format_audio_raw_parse(format, &info) < 0)
        return false;
    for (std::uint32_t channel = 0; channel < info.channels && channel < SPA_AUDIO_MAX_CHANNELS; ++channel) {
        const char* name = spa_debug_type_find_short_name(spa_type_audio_channel, info.position[channel]);
        add(name != nullptr ? name : "");
    }
    return true;
}

inline spa_source* addTimer(pw_loop* loop, spa_source_timer_func_t onTimer, void* data)
{
    return pw_loop_add_timer(loop, onTimer, data);
}

// Fires once, after the given delay.
inline void armTimer(pw_loop* loop, spa_source* timer, std::int64_t delayNanoseconds)
{
    timespec value{};
    value.tv_sec = static_cast<time_t>(delayNanoseconds / 1'000'000'000);
    value.tv_nsec = static_cast<long>(delayNanoseconds % 1'000'000'000);
    if (value.tv_sec == 0 && value.tv_nsec == 0)
        value.tv_nsec = 1; // zero would disarm it
    timespec interval{};
    pw_loop_update_timer(loop, timer, &value, &interval, false);
}

// Calls onReady on the loop's thread whenever fd is readable; the caller keeps fd and closes
// it after the source is destroyed.
inline spa_source* addReadable(pw_loop* loop, int fd, spa_source_io_func_t onReady, void* data)
{
    return pw_loop_add_io(loop, fd, SPA_IO_IN, false, onReady, data);
}

inline void destroySource(pw_loop* loop, spa_source* source) { pw_loop_destroy_source(loop, source); }

// Has the loop watch a source of addReadable, or leave it alone until asked again.
inline void watchReadable(pw_loop* loop, spa_source* source, bool watch)
{
    pw_loop_update_io(loop, source, watch ? SPA_IO_IN : 0);
}

// An event source: onSignal runs on the loop's thread after signalEvent, from any thread.
inline spa_source* addEvent(pw_loop* loop, spa_source_event_func_t onSignal, void* data)
{
    return pw_loop_add_event(loop, onSignal, data);
}
inline void signalEvent(pw_loop* loop, spa_source* event) { pw_loop_signal_event(loop, event); }

// What the thread that runs a loop calls around its iterations.
inline void enterLoop(pw_loop* loop) { pw_loop_enter(loop); }
inline int iterateLoop(pw_loop* loop, int timeoutMilliseconds) { return pw_loop_iterate(loop, timeoutMilliseconds); }
inline void leaveLoop(pw_loop* loop) { pw_loop_leave(loop); }

// Asks the context's real-time module to raise the calling thread to the priority it gives
// its own data threads; false when the module is not loaded or the system refuses.
inline bool acquireRealTimeForThisThread(pw_context* context)
{
    auto* utils = static_cast<spa_thread_utils*>(pw_context_get_object(context, SPA_TYPE_INTERFACE_ThreadUtils));
    if (utils == nullptr)
        return false;
    return spa_thread_utils_acquire_rt(utils, reinterpret_cast<spa_thread*>(pthread_self()), -1) >= 0;
}

// The global id of our own client; SPA_ID_INVALID before the daemon has answered.
inline std::uint32_t ownClientId(pw_core* core)
{
    return pw_proxy_get_bound_id(reinterpret_cast<pw_proxy*>(pw_core_get_client(core)));
}

inline pw_proxy* asProxy(pw_registry* registry) { return reinterpret_cast<pw_proxy*>(registry); }
inline pw_registry* asRegistry(pw_proxy* proxy) { return reinterpret_cast<pw_registry*>(proxy); }

} // namespace sonwick::platform::pipewire

#pragma GCC diagnostic pop

namespace sonwick::platform::pipewire {

struct ThreadLoopDeleter {
    void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
};
struct ContextDeleter {
    void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct CoreDeleter {
    void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct FilterDeleter {
    void operator()(pw_filter* filter) const { pw_filter_destroy(filter); }
};
struct ProxyDeleter {
    void operator()(pw_proxy* proxy) const { pw_proxy_destroy(proxy); }
};
struct PropertiesDeleter {
    void operator()(pw_properties* properties) const { pw_properties_free(properties); }
};

using ThreadLoopPtr = std::unique_ptr<pw_thread_loop, ThreadLoopDeleter>;
using ContextPtr = std::unique_ptr<pw_context, ContextDeleter>;
using CorePtr = std::unique_ptr<pw_core, CoreDeleter>;
using FilterPtr = std::unique_ptr<pw_filter, FilterDeleter>;
using ProxyPtr = std::unique_ptr<pw_proxy, ProxyDeleter>;
using PropertiesPtr = std::unique_ptr<pw_properties, PropertiesDeleter>;

// A listener registered on a PipeWire object. It must be removed while that object still
// exists, so its owner declares it after the object: members are destroyed in reverse order.
// It never moves, since the object's listener list points at it.
class Listener {
public:
    Listener() = default;
    ~Listener() { remove(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    spa_hook* hook() { return &hook_; }
    // For an owner that frees the object before the listener: the object's list must not be
    // touched again once it is gone.
    void remove()
    {
        spa_hook_remove(&hook_);
        hook_ = spa_hook{};
    }

private:
    spa_hook hook_{};
};

} // namespace sonwick::platform::pipewire
