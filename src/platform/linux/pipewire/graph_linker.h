#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/pipewire/capture_policy.h"
#include "platform/linux/pipewire/connection.h"
#include "platform/linux/pipewire/graph_facts.h"
#include "platform/linux/pipewire/pipewire_api.h"
#include "platform/linux/pipewire/process_table.h"
#include "platform/linux/pipewire/stream_move.h"
#include "platform/linux/pipewire/stream_owner.h"
#include "platform/linux/pipewire/version_differences.h"

namespace sonwick::platform::pipewire {

// Links the playback streams of the target's process tree (or of everything outside it) into
// our capture node, and keeps doing so while the graph changes.
//
// It follows the daemon's registry: clients (bound, for the properties that tell which
// process plays through them), audio nodes (bound, for their state, link group and format),
// ports and links. Which stream is captured, and which of its ports feed which of ours, is
// decided by the pure functions of capture_policy.h, effects_chain.h and channel_map.h; this
// class only keeps the links that they call for, and no others.
//
// A stream is linked once it runs, that is once it plays to a device (or anywhere else), and
// its links are passive, so that they never keep it running themselves. When the session
// manager moves a stream to a device of its layout, it only links it there; to a device of
// another layout, it unlinks it, suspends it, has it make ports of the new layout and links
// those. A link that we make or take away while the session manager works on a stream can crash
// the daemon (PipeWire 0.3), or leave the stream stopped for good. So we take no link away from a
// stream that changes (the daemon removes it with the ports it joins), but for a move announced
// in the "default" metadata whose ports a 1.x daemon would negotiate under us; and we make new
// ones only once the stream has been left alone for a moment, or, after such a move, once it runs
// on its new ports, linked to its new device. What a move does to a stream's ports, and what is
// done about our links then, are the rules of stream_move.h.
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
    // The graph as it was when we came is listed, every node described: what changes from now
    // on is a change. A stream that was running then has been set up, and is linked at once.
    void graphListed();
    void start();
    // Removes every link of ours; nothing is linked again until the next start.
    void stop();
    // Whether our capture node has its input ports, one for each of our channels.
    bool capturePortsReady() const;
    // Whether a session manager runs: it publishes the "default" metadata, where it keeps the
    // default devices.
    bool hasSessionManager() const { return metadata_ != nullptr; }
    // Whether the graph has any audio node: a device, a stream or a JACK client.
    bool hasAudioNodes() const { return !graph_.nodes.empty(); }

private:
    using Clock = std::chrono::steady_clock;
    using PortPair = std::pair<std::uint32_t, std::uint32_t>; // output port, input port

    struct ClientWatch {
        GraphLinker* linker = nullptr;
        std::uint32_t id = 0;
        std::optional<ClientFacts> facts; // from its first info
        // core.version: the libpipewire of the client's process, in which its streams convert
        // and mix their channels.
        std::optional<PipeWireVersion> libraryVersion;
        // Whether the streams of the client's program are captured, judged once, from the
        // client's first info and the process tree as it stood when the program connected.
        std::optional<bool> captured;
        ProxyPtr proxy;
        Listener listener;
    };
    struct NodeWatch {
        GraphLinker* linker = nullptr;
        std::uint32_t id = 0;
        bool playback = false; // a playback stream
        bool jack = false;     // a JACK client
        bool plays() const { return playback || jack; }
        std::vector<std::string> layout; // the playback stream's own channels, from its format
        StreamSetUp setUp;
        bool keepsOwnLayout = false;           // stream.dont-remix: a move never changes its ports
        StreamTarget ownTarget;                // the node's own target.object (or node.target)
        std::optional<std::uint32_t> playedOn; // the device its ports fed when last linked to one
        ProxyPtr proxy;
        Listener listener;
    };
    struct OwnLink {
        GraphLinker* linker = nullptr;
        PortPair ports;
        bool dead = false; // the daemon destroyed or refused it
        ProxyPtr proxy;
        Listener proxyListener;
        Listener linkListener;
    };

    GraphLinker(Connection& connection, LoopbackTarget target);

    static const pw_registry_events kRegistryEvents;
    static const pw_client_events kClientEvents;
    static const pw_node_events kNodeEvents;
    static const pw_metadata_events kMetadataEvents;
    static const pw_proxy_events kOwnLinkProxyEvents;
    static const pw_link_events kOwnLinkEvents;
    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
    static void onClientInfo(void* data, const pw_client_info* info);
    static void onNodeInfo(void* data, const pw_node_info* info);
    static void onNodeParam(void* data, int seq, std::uint32_t id, std::uint32_t index, std::uint32_t next,
                            const spa_pod* param);
    static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* type,
                                  const char* value);
    static void onOwnLinkRemoved(void* data);
    static void onOwnLinkError(void* data, int seq, int result, const char* message);
    static void onOwnLinkInfo(void* data, const pw_link_info* info);
    static void onTimer(void* data, std::uint64_t expirations);

    void watchClient(std::uint32_t id);
    void noteNode(std::uint32_t id, const spa_dict& props);
    void notePort(std::uint32_t id, const spa_dict& props);
    void noteLink(std::uint32_t id, const spa_dict& props);
    void noteMetadata(std::uint32_t id, const spa_dict& props);
    void judgeClients();
    void noteNodeState(NodeWatch& node, bool running);
    void announceMove(const std::vector<std::uint32_t>& streams, std::optional<std::uint32_t> device);
    void announceMoveOfStreamsOn(const std::string& previousDefaultDevice);
    void announceMoveOfStreamsFrom(std::uint32_t goneDevice);
    bool keepsLinksOnReplacedPorts() const;
    StreamTarget metadataTargetOf(std::uint32_t stream) const;
    std::vector<DeviceIdentity> devicesOf(std::uint32_t stream) const;
    std::vector<DeviceIdentity> knownDevices() const;
    std::optional<std::uint32_t> defaultDeviceId() const;
    PortLayout layoutOf(std::uint32_t node, bool output) const;
    bool linkedToDevice(std::uint32_t stream) const;
    bool hasLinksOn(std::uint32_t stream) const;
    bool isMoving(std::uint32_t stream) const;
    bool playsOn(std::uint32_t stream, const std::string& deviceName) const;
    MonoDownmix monoDownmixOfStream(std::uint32_t stream) const;
    void forget(std::uint32_t id);
    void ownLinkFailed(OwnLink& link);

    bool isCaptured(const NodeWatch& node) const;
    bool groupsKnown() const;
    void addLinksOf(const NodeWatch& node, std::map<PortPair, std::uint32_t>& wanted) const;
    void keepLinksOf(const NodeWatch& node, std::map<PortPair, std::uint32_t>& wanted) const;
    void addJackLinksOf(const NodeWatch& node, std::map<PortPair, std::uint32_t>& wanted) const;
    void addLinksFrom(std::uint32_t node, std::uint32_t outputPort, std::uint32_t fed,
                      std::map<PortPair, std::uint32_t>& wanted) const;
    std::uint32_t captureChannelsFedBy(std::uint32_t outputPort, std::uint32_t index) const;
    void noteChange(std::uint32_t node);
    void noteGoing(std::uint32_t id);
    std::map<PortPair, std::uint32_t> wantedLinks(Clock::time_point now) const;
    void link(std::uint32_t outputNode, PortPair ports);
    void reconcile();
    void reconcileSoon();
    void wakeAt(Clock::time_point when);

    Connection& connection_;
    const LoopbackTarget target_;
    const ProcFileSystem processes_;
    std::uint32_t captureNode_ = SPA_ID_INVALID;
    std::uint32_t ownClient_ = SPA_ID_INVALID;
    // Known once our own client is described: whether the daemon sees us by our own pid.
    std::optional<PeerPids> peerPids_;
    bool running_ = false;
    bool listed_ = false;
    GraphFacts graph_;
    std::map<std::uint32_t, std::uint32_t> nodeClients_; // playback node to its client
    std::map<std::uint32_t, DeviceIdentity> identities_;  // audio nodes, by the names a target may give
    // A link that the daemon refused or destroyed while it is still wanted is asked for again
    // after a pause, not at once, so that a link the daemon keeps refusing costs little.
    std::map<PortPair, Clock::time_point> retryAfter_;
    std::optional<Clock::time_point> wakeAt_;
    spa_source* timer_ = nullptr;
    ProxyPtr registry_;
    Listener registryListener_;
    std::optional<std::uint32_t> metadataId_;
    // The values of the metadata keys that move streams, by subject and key.
    std::map<std::pair<std::uint32_t, std::string>, std::string> moveKeys_;
    std::string defaultDevice_; // the default sink's node.name
    ProxyPtr metadata_;
    Listener metadataListener_;
    std::map<std::uint32_t, std::unique_ptr<ClientWatch>> clients_;
    std::map<std::uint32_t, std::unique_ptr<NodeWatch>> nodes_;
    std::map<PortPair, std::unique_ptr<OwnLink>> links_;
};

} // namespace sonwick::platform::pipewire
