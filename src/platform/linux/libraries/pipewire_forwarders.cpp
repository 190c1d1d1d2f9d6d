// libpipewire-0.3 loaded at run time, for the portable build (loaded_library.h says why and
// how): each function of it that the layer calls, defined here with the header's own signature
// and passed on to the library's. Written against the oldest libpipewire the project supports
// (0.3.65), whose functions every later one keeps with the same signatures.
#include <cstdarg>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wshadow"
#include <pipewire/pipewire.h>
#pragma GCC diagnostic pop

#include "platform/linux/libraries/loaded_library.h"
#include "platform/linux/libraries/shared_libraries.h"

namespace sonwick::platform {
namespace {

// The functions called, each once; pw_properties_new and pw_properties_setf, which take their
// arguments as C's variadic calls do, go through pw_properties_new_dict, pw_properties_set and
// pw_properties_setva.
#define SONWICK_PIPEWIRE_CALLS(X)                                                                            \
    X(pw_context_connect)                                                                                  \
    X(pw_context_destroy)                                                                                  \
    X(pw_context_get_object)                                                                               \
    X(pw_context_new)                                                                                      \
    X(pw_core_disconnect)                                                                                  \
    X(pw_core_get_client)                                                                                  \
    X(pw_filter_add_listener)                                                                              \
    X(pw_filter_add_port)                                                                                  \
    X(pw_filter_connect)                                                                                   \
    X(pw_filter_dequeue_buffer)                                                                            \
    X(pw_filter_destroy)                                                                                   \
    X(pw_filter_disconnect)                                                                                \
    X(pw_filter_get_node_id)                                                                               \
    X(pw_filter_new)                                                                                       \
    X(pw_filter_queue_buffer)                                                                              \
    X(pw_filter_set_active)                                                                                \
    X(pw_get_library_version)                                                                              \
    X(pw_init)                                                                                             \
    X(pw_log_set_level)                                                                                    \
    X(pw_properties_free)                                                                                  \
    X(pw_properties_new_dict)                                                                              \
    X(pw_properties_set)                                                                                   \
    X(pw_properties_setva)                                                                                 \
    X(pw_proxy_add_listener)                                                                               \
    X(pw_proxy_destroy)                                                                                    \
    X(pw_proxy_get_bound_id)                                                                               \
    X(pw_thread_loop_destroy)                                                                              \
    X(pw_thread_loop_get_loop)                                                                             \
    X(pw_thread_loop_get_time)                                                                             \
    X(pw_thread_loop_lock)                                                                                 \
    X(pw_thread_loop_new)                                                                                  \
    X(pw_thread_loop_signal)                                                                               \
    X(pw_thread_loop_start)                                                                                \
    X(pw_thread_loop_stop)                                                                                 \
    X(pw_thread_loop_timed_wait_full)                                                                      \
    X(pw_thread_loop_unlock)

// One pointer for each name in SONWICK_PIPEWIRE_CALLS, declared with decltype of the header's own
// function, so a forwarder that disagrees with the header is a compile error. All of them stay
// null until the load fills them.
struct PipeWireCalls {
#define SONWICK_DECLARE_CALL(name) decltype(&::name) name = nullptr;
    SONWICK_PIPEWIRE_CALLS(SONWICK_DECLARE_CALL)
#undef SONWICK_DECLARE_CALL
};

// Null when libpipewire-0.3.so.0 is absent or lacks any listed function, otherwise the filled
// table. The static initialiser below runs the load once per process, even when the first calls
// come from several threads at once. Every later call reads the stored outcome, so a machine
// without the library pays for the dlopen attempt only once.
const PipeWireCalls* loadedPipeWire()
{
    // Static, so the pointer returned outlives every call. When a lookup fails, load resets it to
    // all nulls and unloads the library.
    static PipeWireCalls calls;
    static const bool loaded = libraries::load("libpipewire-0.3.so.0", calls, [](void* library) {
        bool all = true;
// Because find comes before the &&, each of the names is tried even after all has gone false. The
// lambda returns true only when every one resolved.
#define SONWICK_FIND_CALL(name) all = libraries::find(library, #name, calls.name) && all;
        SONWICK_PIPEWIRE_CALLS(SONWICK_FIND_CALL)
#undef SONWICK_FIND_CALL
        return all;
    });
    // A table is handed out only when every name resolved; a partly filled one is never returned.
    return loaded ? &calls : nullptr;
}

// Every forwarder below goes through this. With no loaded library it aborts instead of calling a
// null pointer, which is why the layer asks pipewireLibraryPresent before its first PipeWire call.
const PipeWireCalls& pipewireCalls() { return libraries::required(loadedPipeWire()); }

} // namespace

// The first call here performs the load. Later calls only read its stored result.
bool pipewireLibraryPresent() { return loadedPipeWire() != nullptr; }

} // namespace sonwick::platform

using sonwick::platform::pipewireCalls;

extern "C" {

// Each function from here on has its header's exact signature, so the layer's calls bind to these
// definitions as they would to the library in a linked build. Arguments and results pass through
// unchanged, and ownership of what is passed or returned is whatever the library gives it.
pw_core* pw_context_connect(pw_context* context, pw_properties* properties, size_t user_data_size)
{
    return pipewireCalls().pw_context_connect(context, properties, user_data_size);
}

void pw_context_destroy(pw_context* context) { pipewireCalls().pw_context_destroy(context); }

void* pw_context_get_object(pw_context* context, const char* type)
{
    return pipewireCalls().pw_context_get_object(context, type);
}

pw_context* pw_context_new(pw_loop* main_loop, pw_properties* props, size_t user_data_size)
{
    return pipewireCalls().pw_context_new(main_loop, props, user_data_size);
}

int pw_core_disconnect(pw_core* core) { return pipewireCalls().pw_core_disconnect(core); }

pw_client* pw_core_get_client(pw_core* core) { return pipewireCalls().pw_core_get_client(core); }

// The hook, events table and data pointer reach the library exactly as given. Nothing here copies
// or keeps them.
void pw_filter_add_listener(pw_filter* filter, spa_hook* listener, const pw_filter_events* events, void* data)
{
    pipewireCalls().pw_filter_add_listener(filter, listener, events, data);
}

// The void* returned is the port data that pw_filter_dequeue_buffer and pw_filter_queue_buffer
// below take as port_data.
void* pw_filter_add_port(pw_filter* filter, pw_direction direction, pw_filter_port_flags flags,
                         size_t port_data_size, pw_properties* props, const spa_pod** params, uint32_t n_params)
{
    return pipewireCalls().pw_filter_add_port(filter, direction, flags, port_data_size, props, params, n_params);
}

int pw_filter_connect(pw_filter* filter, pw_filter_flags flags, const spa_pod** params, uint32_t n_params)
{
    return pipewireCalls().pw_filter_connect(filter, flags, params, n_params);
}

pw_buffer* pw_filter_dequeue_buffer(void* port_data) { return pipewireCalls().pw_filter_dequeue_buffer(port_data); }

void pw_filter_destroy(pw_filter* filter) { pipewireCalls().pw_filter_destroy(filter); }

int pw_filter_disconnect(pw_filter* filter) { return pipewireCalls().pw_filter_disconnect(filter); }

uint32_t pw_filter_get_node_id(pw_filter* filter) { return pipewireCalls().pw_filter_get_node_id(filter); }

pw_filter* pw_filter_new(pw_core* core, const char* name, pw_properties* props)
{
    return pipewireCalls().pw_filter_new(core, name, props);
}

int pw_filter_queue_buffer(void* port_data, pw_buffer* buffer)
{
    return pipewireCalls().pw_filter_queue_buffer(port_data, buffer);
}

int pw_filter_set_active(pw_filter* filter, bool active) { return pipewireCalls().pw_filter_set_active(filter, active); }

// Goes to the loaded library, so it names the libpipewire actually found at run time rather than
// the one the headers came from.
const char* pw_get_library_version(void) { return pipewireCalls().pw_get_library_version(); }

void pw_init(int* argc, char** argv[]) { pipewireCalls().pw_init(argc, argv); }

void pw_log_set_level(enum spa_log_level level) { pipewireCalls().pw_log_set_level(level); }

void pw_properties_free(pw_properties* properties) { pipewireCalls().pw_properties_free(properties); }

// Also the base that pw_properties_new below builds on, starting from an empty dictionary.
pw_properties* pw_properties_new_dict(const spa_dict* dict) { return pipewireCalls().pw_properties_new_dict(dict); }

// Keys and values in pairs, up to a null key.
pw_properties* pw_properties_new(const char* key, ...)
{
    // Value-initialised, so the dictionary has no items and the new properties start empty.
    const spa_dict none{};
    pw_properties* properties = pipewireCalls().pw_properties_new_dict(&none);
    // On failure null is returned before any variadic argument is read.
    if (properties == nullptr)
        return nullptr;
    va_list pairs;
    va_start(pairs, key);
    // The key is read at the head of each round and its value in the body, in the caller's key,
    // value, key, value, null order. For example, pw_properties_new("a", "1", "b", "2", nullptr)
    // sets a=1, then b=2, then reads the null key and stops. A value is read only after a non-null
    // key, so the null that ends the list is never taken as a value.
    for (const char* name = key; name != nullptr; name = va_arg(pairs, const char*))
        pipewireCalls().pw_properties_set(properties, name, va_arg(pairs, const char*));
    va_end(pairs);
    return properties;
}

int pw_properties_set(pw_properties* properties, const char* key, const char* value)
{
    return pipewireCalls().pw_properties_set(properties, key, value);
}

// The va_list is forwarded as received and left for the caller to end.
int pw_properties_setva(pw_properties* properties, const char* key, const char* format, va_list args)
{
    return pipewireCalls().pw_properties_setva(properties, key, format, args);
}

int pw_properties_setf(pw_properties* properties, const char* key, const char* format, ...)
{
    // Collects the format arguments that follow format into a list that the library's setva
    // consumes. The list is ended only after setva has used it, and the library's result is
    // returned as it came.
    va_list args;
    va_start(args, format);
    const int changed = pipewireCalls().pw_properties_setva(properties, key, format, args);
    va_end(args);
    return changed;
}

void pw_proxy_add_listener(pw_proxy* proxy, spa_hook* listener, const pw_proxy_events* events, void* data)
{
    pipewireCalls().pw_proxy_add_listener(proxy, listener, events, data);
}

void pw_proxy_destroy(pw_proxy* proxy) { pipewireCalls().pw_proxy_destroy(proxy); }

uint32_t pw_proxy_get_bound_id(pw_proxy* proxy) { return pipewireCalls().pw_proxy_get_bound_id(proxy); }

void pw_thread_loop_destroy(pw_thread_loop* loop) { pipewireCalls().pw_thread_loop_destroy(loop); }

pw_loop* pw_thread_loop_get_loop(pw_thread_loop* loop) { return pipewireCalls().pw_thread_loop_get_loop(loop); }

// The same loop pointer goes to each thread-loop call. No loop state is held on this side between
// them.
int pw_thread_loop_get_time(pw_thread_loop* loop, timespec* abstime, int64_t timeout)
{
    return pipewireCalls().pw_thread_loop_get_time(loop, abstime, timeout);
}

// Lock and the unlock below are separate forwarded calls. Pairing them is left entirely to the
// caller.
void pw_thread_loop_lock(pw_thread_loop* loop) { pipewireCalls().pw_thread_loop_lock(loop); }

pw_thread_loop* pw_thread_loop_new(const char* name, const spa_dict* props)
{
    return pipewireCalls().pw_thread_loop_new(name, props);
}

void pw_thread_loop_signal(pw_thread_loop* loop, bool wait_for_accept)
{
    pipewireCalls().pw_thread_loop_signal(loop, wait_for_accept);
}

int pw_thread_loop_start(pw_thread_loop* loop) { return pipewireCalls().pw_thread_loop_start(loop); }

void pw_thread_loop_stop(pw_thread_loop* loop) { pipewireCalls().pw_thread_loop_stop(loop); }

int pw_thread_loop_timed_wait_full(pw_thread_loop* loop, timespec* abstime)
{
    return pipewireCalls().pw_thread_loop_timed_wait_full(loop, abstime);
}

// Like every forwarder in this file, holds no state of its own. The one piece of shared state is
// the table that loadedPipeWire fills once.
void pw_thread_loop_unlock(pw_thread_loop* loop) { pipewireCalls().pw_thread_loop_unlock(loop); }

} // extern "C"
