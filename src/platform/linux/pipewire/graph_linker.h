#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/pipewire/capture_policy.h"
#include "platform/linux/pipewire/connection.h"
#include "platform/linux/pipewire/pipewire_api.h"

namespace sonwick::platform::pipewire {

// Links the playback streams of the target's process tree (or of everything outside it) into
// our capture node, and keeps doing so while the graph changes: streams that appear later are
// linked once their ports are there, and the links of a stream go with its ports.
//
// It follows the daemon's registry, which also tells when our own node has its ports and
// whether a session manager runs. A playback stream is a node of media class
// "Stream/Output/Audio"; the process behind it is its client's application.process.id, which
// only the client's own info carries, so every client is bound to read it.
//
// Everything here runs on the connection's thread, or with its lock held.
class GraphLinker {
public:
    // With the lock held: starts following the registry.
    static HRESULT create(Connection& connection, LoopbackTarget target, std::unique_ptr<GraphLinker>& linker);

    // With the lock held, or with the connection's thread stopped.
    ~GraphLinker();
    GraphLinker(const GraphLinker&) = delete;
    GraphLinker& operator=(const GraphLinker&) = delete;

    // With the lock held.
    void setCaptureNode(std::uint32_t nodeId);
    void start();
    // Removes every link of ours; nothing is linked again until the next start.
    void stop();
    // Whether our capture node has its input ports, one for each of our channels.
    bool capturePortsReady() const;
    // Whether a session manager runs: it publishes the "default" metadata, where it keeps the
    // default devices.
    bool hasSessionManager() const { return defaultMetadata_.has_value(); }

private:
    struct ClientWatch {
        GraphLinker* linker = nullptr;
        // Whether the client's process is in the target's tree; unknown until its first info.
        std::optional<bool> inTree;
        ProxyPtr proxy;
        Listener listener;
    };
    struct PortInfo {
        std::uint32_t nodeId = 0;
        bool output = false;
        std::string channel;
    };
    using PortPair = std::pair<std::uint32_t, std::uint32_t>; // output port, input port

    GraphLinker(Connection& connection, LoopbackTarget target);

    static const pw_registry_events kRegistryEvents;
    static const pw_client_events kClientEvents;
    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
    static void onClientInfo(void* data, const pw_client_info* info);

    void watchClient(std::uint32_t id);
    void notePlaybackNode(std::uint32_t id, const spa_dict& props);
    void notePort(std::uint32_t id, const spa_dict& props);
    void noteMetadata(std::uint32_t id, const spa_dict& props);
    void forget(std::uint32_t id);
    bool isCaptured(std::uint32_t nodeId) const;
    void linkWhatIsDue();
    void link(std::uint32_t outputNode, std::uint32_t outputPort, std::uint32_t inputPort);

    Connection& connection_;
    const LoopbackTarget target_;
    std::uint32_t captureNode_ = SPA_ID_INVALID;
    bool running_ = false;
    ProxyPtr registry_;
    Listener registryListener_;
    std::map<std::uint32_t, std::unique_ptr<ClientWatch>> clients_;
    std::map<std::uint32_t, std::uint32_t> playbackNodes_; // node id to its client's id
    std::map<std::uint32_t, PortInfo> ports_;              // audio ports that are not monitors
    // A link the daemon refused stays here all the same, so that it is not asked for again and
    // again; it goes when its ports go.
    std::map<PortPair, ProxyPtr> links_;
    std::optional<std::uint32_t> defaultMetadata_;
};

} // namespace sonwick::platform::pipewire
