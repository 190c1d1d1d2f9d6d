#pragma once
// libpipewire as this layer uses it. Its C macros cast the C way and build compound literals,
// which the project's warnings refuse in C++: they are let through here, each wrapped in a
// function, so that no other file of the layer expands one. The owners below free each
// object with its own destroy call.
#include <cstdint>
#include <memory>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wshadow"
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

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

inline pw_proxy* asProxy(pw_registry* registry) { return reinterpret_cast<pw_proxy*>(registry); }
inline pw_registry* asRegistry(pw_proxy* proxy) { return reinterpret_cast<pw_registry*>(proxy); }

// The capture format, interleaved 32-bit float in the given channel order, for a stream's
// EnumFormat. The builder's buffer must outlive the returned pod.
inline const spa_pod* buildRawFloatFormat(spa_pod_builder& builder, std::uint32_t rate,
                                          const std::uint32_t* positions, std::uint32_t channels)
{
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = channels;
    for (std::uint32_t channel = 0; channel < channels && channel < SPA_AUDIO_MAX_CHANNELS; ++channel)
        info.position[channel] = positions[channel];
    return spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

inline spa_pod_builder podBuilder(void* buffer, std::uint32_t size)
{
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, size);
    return builder;
}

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
struct StreamDeleter {
    void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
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
using StreamPtr = std::unique_ptr<pw_stream, StreamDeleter>;
using ProxyPtr = std::unique_ptr<pw_proxy, ProxyDeleter>;
using PropertiesPtr = std::unique_ptr<pw_properties, PropertiesDeleter>;

// A listener registered on a PipeWire object. It must be removed while that object still
// exists, so its owner declares it after the object: members are destroyed in reverse order.
// It never moves, since the object's listener list points at it.
class Listener {
public:
    Listener() = default;
    ~Listener() { spa_hook_remove(&hook_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    spa_hook* hook() { return &hook_; }

private:
    spa_hook hook_{};
};

} // namespace sonwick::platform::pipewire
