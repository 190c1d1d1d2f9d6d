#include "platform/linux/pipewire/graph_linker.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "platform/linux/audio.h"
#include "platform/linux/pipewire/channel_map.h"
#include "platform/linux/pipewire/effects_chain.h"
#include "platform/linux/pipewire/stream_move.h"

namespace sonwick::platform::pipewire {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kPlaybackStreamClass = "Stream/Output/Audio";
// How long a link that the daemon refused or destroyed waits before it is asked for again.
constexpr milliseconds kRetryPause{250};

std::string_view lookup(const spa_dict& props, const char* key)
{
    const char* value = spa_dict_lookup(&props, key);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

template <typename Number = std::uint32_t>
std::optional<Number> numberOf(std::string_view text)
{
    Number number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

// The target a stream set itself: target.object, or the node.target of older programs.
StreamTarget ownTargetOf(const spa_dict& nodeProps)
{
    const std::string_view object = lookup(nodeProps, "target.object");
    if (!object.empty())
        return streamTargetOf("target.object", object);
    const std::string_view node = lookup(nodeProps, "node.target");
    return node.empty() ? StreamTarget{} : streamTargetOf("target.node", node);
}

// As PipeWire reads a boolean property.
bool isTrue(std::string_view value) { return value == "true" || value == "1"; }

bool isAudioNode(std::string_view mediaClass) { return mediaClass.find("Audio") != std::string_view::npos; }

// pipewire-jack's clients have nodes without a media.class. Their registry entries say no more
// than media.type "Audio"; the node's own properties tell that a client of the JACK API made it.
bool mayBeJackClient(const spa_dict& globalProps)
{
    return lookup(globalProps, PW_KEY_MEDIA_CLASS).empty() && lookup(globalProps, PW_KEY_MEDIA_TYPE) == "Audio";
}

bool isJackClient(const spa_dict& nodeProps) { return lookup(nodeProps, PW_KEY_CLIENT_API) == "jack"; }

// A JACK port's type, in format.dsp: "32 bit float mono audio" (or "8 bit raw midi", ...).
bool isJackAudioPort(const spa_dict& props)
{
    return lookup(props, PW_KEY_FORMAT_DSP).ends_with("audio");
}

ClientFacts clientFactsOf(const spa_dict& props)
{
    ClientFacts facts;
    facts.securityPid = numberOf(lookup(props, PW_KEY_SEC_PID));
    facts.claimedPid = numberOf(lookup(props, PW_KEY_APP_PROCESS_ID));
    facts.api = lookup(props, PW_KEY_CLIENT_API);
    facts.binary = lookup(props, PW_KEY_APP_PROCESS_BINARY);
    facts.portalAppId = lookup(props, "pipewire.access.portal.app_id");
    return facts;
}

// The metadata keys by which the session manager is told to move a stream, or every stream
// that follows the default device.
bool isStreamTargetKey(std::string_view key) { return key == "target.node" || key == "target.object"; }
constexpr std::string_view kDefaultSinkKey = "default.audio.sink";

std::int64_t nanosecondsUntil(std::chrono::steady_clock::time_point when)
{
    const auto left = when - std::chrono::steady_clock::now();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
}

} // namespace

const pw_registry_events GraphLinker::kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onGlobal;
    events.global_remove = onGlobalRemove;
    return events;
}();
const pw_client_events GraphLinker::kClientEvents = [] {
    pw_client_events events{};
    events.version = PW_VERSION_CLIENT_EVENTS;
    events.info = onClientInfo;
    return events;
}();
const pw_node_events GraphLinker::kNodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = onNodeInfo;
    events.param = onNodeParam;
    return events;
}();
const pw_metadata_events GraphLinker::kMetadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = onMetadataProperty;
    return events;
}();
const pw_proxy_events GraphLinker::kOwnLinkProxyEvents = [] {
    pw_proxy_events events{};
    events.version = PW_VERSION_PROXY_EVENTS;
    events.removed = onOwnLinkRemoved;
    events.error = onOwnLinkError;
    return events;
}();
const pw_link_events GraphLinker::kOwnLinkEvents = [] {
    pw_link_events events{};
    events.version = PW_VERSION_LINK_EVENTS;
    events.info = onOwnLinkInfo;
    return events;
}();

GraphLinker::GraphLinker(Connection& connection, LoopbackTarget target) : connection_(connection), target_(target) {}

GraphLinker::~GraphLinker()
{
    if (timer_ != nullptr)
        destroySource(connection_.loop(), timer_);
}

HRESULT GraphLinker::create(Connection& connection, LoopbackTarget target, std::unique_ptr<GraphLinker>& linker)
{
    std::unique_ptr<GraphLinker> created(new (std::nothrow) GraphLinker(connection, target));
    if (created == nullptr)
        return E_OUTOFMEMORY;
    created->timer_ = addTimer(connection.loop(), onTimer, created.get());
    if (created->timer_ == nullptr)
        return E_OUTOFMEMORY;
    created->ownClient_ = ownClientId(connection.core());
    if (created->ownClient_ == SPA_ID_INVALID)
        created->peerPids_ = PeerPids::ours;
    created->registry_.reset(asProxy(pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0)));
    if (created->registry_ == nullptr)
        return E_OUTOFMEMORY;
    addRegistryListener(asRegistry(created->registry_.get()), created->registryListener_.hook(), &kRegistryEvents,
                        created.get());
    linker = std::move(created);
    return S_OK;
}

void GraphLinker::setCaptureNode(std::uint32_t nodeId)
{
    captureNode_ = nodeId;
    reconcile();
}

void GraphLinker::graphListed()
{
    listed_ = true;
    reconcile();
}

void GraphLinker::start()
{
    running_ = true;
    reconcile();
}

void GraphLinker::stop()
{
    running_ = false;
    // Our links do not linger: freeing a proxy has the daemon destroy its link.
    links_.clear();
    retryAfter_.clear();
}

bool GraphLinker::capturePortsReady() const
{
    return std::all_of(kCaptureChannels.begin(), kCaptureChannels.end(), [this](std::string_view channel) {
        return std::any_of(graph_.ports.begin(), graph_.ports.end(), [&](const auto& entry) {
            const PortFacts& port = entry.second;
            return port.node == captureNode_ && !port.output && port.channel == channel;
        });
    });
}

void GraphLinker::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                           const spa_dict* props)
{
    auto* self = static_cast<GraphLinker*>(data);
    if (type == nullptr || props == nullptr)
        return;
    const std::string_view kind(type);
    if (kind == PW_TYPE_INTERFACE_Client)
        self->watchClient(id);
    else if (kind == PW_TYPE_INTERFACE_Node)
        self->noteNode(id, *props);
    else if (kind == PW_TYPE_INTERFACE_Port)
        self->notePort(id, *props);
    else if (kind == PW_TYPE_INTERFACE_Link)
        self->noteLink(id, *props);
    else if (kind == PW_TYPE_INTERFACE_Metadata)
        self->noteMetadata(id, *props);
    else
        return;
    self->reconcile();
    self->connection_.wake();
}

void GraphLinker::onGlobalRemove(void* data, std::uint32_t id) { static_cast<GraphLinker*>(data)->forget(id); }

void GraphLinker::watchClient(std::uint32_t id)
{
    auto watch = std::make_unique<ClientWatch>();
    watch->linker = this;
    watch->id = id;
    watch->proxy.reset(bindClient(asRegistry(registry_.get()), id));
    if (watch->proxy == nullptr)
        return;
    addClientListener(watch->proxy.get(), watch->listener.hook(), &kClientEvents, watch.get());
    clients_.insert_or_assign(id, std::move(watch));
}

// Our own client tells whether the daemon's pids are ours: it names us by the pid that the
// daemon sees, which is ours unless we run in a pid namespace of our own.
void GraphLinker::onClientInfo(void* data, const pw_client_info* info)
{
    auto* watch = static_cast<ClientWatch*>(data);
    GraphLinker& self = *watch->linker;
    if (watch->facts || info == nullptr || info->props == nullptr)
        return;
    watch->facts = clientFactsOf(*info->props);
    watch->libraryVersion = parsePipeWireVersion(lookup(*info->props, PW_KEY_CORE_VERSION));
    if (watch->id == self.ownClient_)
        self.peerPids_ = watch->facts->securityPid == static_cast<std::uint32_t>(::getpid()) ? PeerPids::ours
                                                                                               : PeerPids::foreign;
    self.reconcile();
}

// The relay question is the graph's and is asked again at each change; this one is the
// program's and is answered once for each client.
void GraphLinker::judgeClients()
{
    if (!peerPids_)
        return;
    for (auto& [id, client] : clients_) {
        if (!client->facts || client->captured)
            continue;
        const StreamFacts stream{ownerOf(*client->facts, processes_, *peerPids_), false};
        client->captured = pipewire::isCaptured(target_, stream, processes_);
    }
}

void GraphLinker::noteNode(std::uint32_t id, const spa_dict& props)
{
    const std::string_view mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
    const bool maybeJack = mayBeJackClient(props);
    if (!maybeJack && !isAudioNode(mediaClass))
        return;
    graph_.nodes.insert_or_assign(id, NodeFacts{std::string(mediaClass), {}});
    identities_.insert_or_assign(id, DeviceIdentity{id, numberOf<std::uint64_t>(lookup(props, PW_KEY_OBJECT_SERIAL)).value_or(0),
                                                    std::string(lookup(props, PW_KEY_NODE_NAME)),
                                                    std::string(lookup(props, PW_KEY_OBJECT_PATH))});
    auto watch = std::make_unique<NodeWatch>();
    watch->linker = this;
    watch->id = id;
    watch->playback = mediaClass == kPlaybackStreamClass;
    watch->proxy.reset(bindNode(asRegistry(registry_.get()), id));
    if (watch->proxy == nullptr)
        return;
    addNodeListener(watch->proxy.get(), watch->listener.hook(), &kNodeEvents, watch.get());
    if (watch->playback)
        subscribeNodeFormat(watch->proxy.get());
    if (watch->playback || maybeJack) {
        if (const std::optional<std::uint32_t> client = numberOf(lookup(props, PW_KEY_CLIENT_ID)))
            nodeClients_.insert_or_assign(id, *client);
    }
    nodes_.insert_or_assign(id, std::move(watch));
}

void GraphLinker::onNodeInfo(void* data, const pw_node_info* info)
{
    auto* node = static_cast<NodeWatch*>(data);
    GraphLinker& self = *node->linker;
    if (info == nullptr)
        return;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 && info->props != nullptr) {
        node->keepsOwnLayout = isTrue(lookup(*info->props, "stream.dont-remix"));
        node->ownTarget = ownTargetOf(*info->props);
        const auto facts = self.graph_.nodes.find(node->id);
        if (facts != self.graph_.nodes.end()) {
            facts->second.linkGroup = lookup(*info->props, "node.link-group");
            if (facts->second.mediaClass.empty() && isJackClient(*info->props)) {
                facts->second.mediaClass = kJackClientClass;
                node->jack = true;
                self.noteChange(node->id);
            }
        }
    }
    node->setUp.described = true;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) != 0) {
        self.noteNodeState(*node, info->state == PW_NODE_STATE_RUNNING);
        if (info->state == PW_NODE_STATE_ERROR && node->plays() && clearsErrorNow(node->setUp, Clock::now()))
            suspendNode(node->proxy.get());
    }
    self.reconcile();
}

void GraphLinker::onNodeParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param)
{
    auto* node = static_cast<NodeWatch*>(data);
    if (id != SPA_PARAM_Format)
        return;
    std::vector<std::string> layout;
    if (!forEachChannelOf(param, [&layout](const char* channel) { layout.emplace_back(channel); }))
        layout.clear();
    node->layout = std::move(layout);
    node->linker->noteChange(node->id);
    node->linker->reconcile();
}

void GraphLinker::noteNodeState(NodeWatch& node, bool running)
{
    if (noteRunning(node.setUp, running))
        noteChange(node.id);
}

// What the first listing tells is how the graph stood when we came, not a change: a stream that
// the session manager was setting up then is not running yet, and its start is a change.
void GraphLinker::noteChange(std::uint32_t node)
{
    if (!listed_)
        return;
    const auto watch = nodes_.find(node);
    if (watch != nodes_.end() && watch->second->plays())
        watch->second->setUp.changedAt = Clock::now();
}

void GraphLinker::notePort(std::uint32_t id, const spa_dict& props)
{
    const std::optional<std::uint32_t> node = numberOf(lookup(props, PW_KEY_NODE_ID));
    const std::string_view channel = lookup(props, PW_KEY_AUDIO_CHANNEL);
    if (!node || (channel.empty() && !isJackAudioPort(props)))
        return;
    graph_.ports.insert_or_assign(id, PortFacts{*node, lookup(props, PW_KEY_PORT_DIRECTION) == "out",
                                                lookup(props, PW_KEY_PORT_MONITOR) == "true", std::string(channel),
                                                numberOf(lookup(props, PW_KEY_PORT_ID)).value_or(0)});
    noteChange(*node);
}

void GraphLinker::noteLink(std::uint32_t id, const spa_dict& props)
{
    const auto outputNode = numberOf(lookup(props, PW_KEY_LINK_OUTPUT_NODE));
    const auto outputPort = numberOf(lookup(props, PW_KEY_LINK_OUTPUT_PORT));
    const auto inputNode = numberOf(lookup(props, PW_KEY_LINK_INPUT_NODE));
    const auto inputPort = numberOf(lookup(props, PW_KEY_LINK_INPUT_PORT));
    if (!outputNode || !outputPort || !inputNode || !inputPort)
        return;
    graph_.links.insert_or_assign(id, LinkFacts{*outputNode, *outputPort, *inputNode, *inputPort});
    if (*inputNode == captureNode_)
        return;
    noteChange(*outputNode);
    if (const auto stream = nodes_.find(*outputNode); stream != nodes_.end())
        stream->second->playedOn = *inputNode;
}

void GraphLinker::noteMetadata(std::uint32_t id, const spa_dict& props)
{
    if (lookup(props, PW_KEY_METADATA_NAME) != "default" || metadata_ != nullptr)
        return;
    metadata_.reset(bindMetadata(asRegistry(registry_.get()), id));
    if (metadata_ == nullptr)
        return;
    metadataId_ = id;
    addMetadataListener(metadata_.get(), metadataListener_.hook(), &kMetadataEvents, this);
    // Someone may be waiting for a session manager to come.
    connection_.wake();
}

// A value set again unchanged moves nothing, nor does a target that names where the stream
// plays already; and before the capture starts there are no links of ours to take away.
int GraphLinker::onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*,
                                    const char* value)
{
    auto* self = static_cast<GraphLinker*>(data);
    if (key == nullptr || (!isStreamTargetKey(key) && key != kDefaultSinkKey))
        return 0;
    std::string& known = self->moveKeys_[{subject, key}];
    const std::string_view now = value != nullptr ? value : "";
    if (known == now)
        return 0;
    known = now;
    if (key == kDefaultSinkKey) {
        const std::string previous = std::exchange(self->defaultDevice_, defaultDeviceName(now));
        if (self->running_)
            self->announceMoveOfStreamsOn(previous);
        return 0;
    }
    const StreamTarget target = streamTargetOf(key, value != nullptr ? std::optional<std::string_view>(now) : std::nullopt);
    // A stream being moved gets every write as part of its move (the PulseAudio server writes
    // target.node, then target.object).
    if (self->running_ &&
        (self->isMoving(subject) || movesStream(target, self->devicesOf(subject), self->defaultDevice_)))
        self->announceMove({subject}, deviceNamedBy(target, self->knownDevices(), self->defaultDevice_));
    return 0;
}

bool GraphLinker::isMoving(std::uint32_t stream) const
{
    const auto node = nodes_.find(stream);
    return node != nodes_.end() && pipewire::isMoving(node->second->setUp, Clock::now());
}

// The nodes that the stream's ports feed now, ours left out.
std::vector<DeviceIdentity> GraphLinker::devicesOf(std::uint32_t stream) const
{
    std::vector<DeviceIdentity> devices;
    for (const auto& [id, link] : graph_.links) {
        if (link.outputNode != stream || link.inputNode == captureNode_)
            continue;
        const auto identity = identities_.find(link.inputNode);
        if (identity != identities_.end())
            devices.push_back(identity->second);
    }
    return devices;
}

// How the stream's own converter mixes down to a mono port, from its client's library; a client
// that does not say is taken to run the library we run.
MonoDownmix GraphLinker::monoDownmixOfStream(std::uint32_t stream) const
{
    std::optional<PipeWireVersion> version;
    const auto client = nodeClients_.find(stream);
    if (client != nodeClients_.end()) {
        const auto watch = clients_.find(client->second);
        if (watch != clients_.end())
            version = watch->second->libraryVersion;
    }
    if (!version)
        version = parsePipeWireVersion(pw_get_library_version());
    return monoDownmixOf(version.value_or(PipeWireVersion{}));
}

// The session manager, which keeps the metadata, has begun to move the streams by the time we
// hear of it: each is handled as what the move does to its ports, and what the daemon makes of
// links on ports that it replaces, call for (handlingOf).
void GraphLinker::announceMove(const std::vector<std::uint32_t>& streams, std::optional<std::uint32_t> device)
{
    const Clock::time_point now = Clock::now();
    const bool keepsLinks = keepsLinksOnReplacedPorts();
    const std::optional<PortLayout> deviceLayout =
        device ? std::optional<PortLayout>(layoutOf(*device, false)) : std::nullopt;
    for (const std::uint32_t id : streams) {
        const auto watch = nodes_.find(id);
        if (watch == nodes_.end() || !watch->second->plays())
            continue;
        NodeWatch& stream = *watch->second;
        const MoveEffect effect = moveEffectOn(layoutOf(id, true), deviceLayout, stream.keepsOwnLayout);
        noteMoveAnnounced(stream.setUp, handlingOf(effect, keepsLinks), now);
        if (stream.setUp.movingUntil)
            wakeAt(*stream.setUp.movingUntil);
    }
    reconcile();
}

// When the default device changes, the streams that played on the one before follow it, but for
// those that chose a device.
void GraphLinker::announceMoveOfStreamsOn(const std::string& previousDefaultDevice)
{
    std::vector<std::uint32_t> streams;
    for (const auto& [id, watch] : nodes_) {
        if (watch->plays() && playsOn(id, previousDefaultDevice) &&
            followsDefaultDevice(metadataTargetOf(id), watch->ownTarget))
            streams.push_back(id);
    }
    announceMove(streams, defaultDeviceId());
}

// What the "default" metadata holds for the stream: target.object, which WirePlumber 0.5 reads
// first, or else target.node.
StreamTarget GraphLinker::metadataTargetOf(std::uint32_t stream) const
{
    for (const char* key : {"target.object", "target.node"}) {
        const auto value = moveKeys_.find({stream, key});
        if (value != moveKeys_.end() && !value->second.empty())
            return streamTargetOf(key, value->second);
    }
    return {};
}

// The session manager moves the streams of a device that went to the default device, but for
// those that play on another device still.
void GraphLinker::announceMoveOfStreamsFrom(std::uint32_t goneDevice)
{
    std::vector<std::uint32_t> streams;
    for (const auto& [id, watch] : nodes_) {
        if (watch->plays() && watch->playedOn == goneDevice && devicesOf(id).empty())
            streams.push_back(id);
    }
    if (!streams.empty())
        announceMove(streams, defaultDeviceId());
}

bool GraphLinker::keepsLinksOnReplacedPorts() const
{
    const std::optional<PipeWireVersion> daemon = connection_.daemonVersion();
    return !daemon || keepsLinksOnPortsAMoveReplaces(*daemon);
}

std::vector<DeviceIdentity> GraphLinker::knownDevices() const
{
    std::vector<DeviceIdentity> devices;
    devices.reserve(identities_.size());
    for (const auto& [id, identity] : identities_)
        devices.push_back(identity);
    return devices;
}

std::optional<std::uint32_t> GraphLinker::defaultDeviceId() const
{
    return deviceNamedBy(StreamTarget{StreamTarget::Kind::followDefault, 0, {}}, knownDevices(), defaultDevice_);
}

// The channels of the node's ports on one side, monitors left out, in the order of their index.
PortLayout GraphLinker::layoutOf(std::uint32_t node, bool output) const
{
    std::vector<std::pair<std::uint32_t, std::string>> ports;
    for (const auto& [id, port] : graph_.ports) {
        if (port.node == node && port.output == output && !port.monitor)
            ports.emplace_back(port.index, port.channel);
    }
    std::sort(ports.begin(), ports.end());
    PortLayout layout;
    for (auto& [index, channel] : ports)
        layout.push_back(std::move(channel));
    return layout;
}

// Every output port of the stream feeds a node that is not ours: the session manager has linked
// it to its device.
bool GraphLinker::linkedToDevice(std::uint32_t stream) const
{
    bool anyPort = false;
    for (const auto& [portId, port] : graph_.ports) {
        if (port.node != stream || !port.output || port.monitor)
            continue;
        anyPort = true;
        const bool linked = std::any_of(graph_.links.begin(), graph_.links.end(), [&](const auto& entry) {
            return entry.second.outputPort == portId && entry.second.inputNode != captureNode_;
        });
        if (!linked)
            return false;
    }
    return anyPort;
}

bool GraphLinker::playsOn(std::uint32_t stream, const std::string& deviceName) const
{
    const std::vector<DeviceIdentity> devices = devicesOf(stream);
    return !deviceName.empty() && std::any_of(devices.begin(), devices.end(),
                                              [&](const DeviceIdentity& device) { return device.name == deviceName; });
}

// Ids are unique across kinds, so one removal forgets whatever the id was. The daemon has
// already destroyed the links of a port that went; only our proxies for them are left.
void GraphLinker::forget(std::uint32_t id)
{
    noteGoing(id);
    const bool wasAudioNode = identities_.contains(id);
    clients_.erase(id);
    nodes_.erase(id);
    nodeClients_.erase(id);
    graph_.nodes.erase(id);
    identities_.erase(id);
    graph_.links.erase(id);
    std::erase_if(moveKeys_, [id](const auto& entry) { return entry.first.first == id; });
    if (metadataId_ == id) {
        metadataId_.reset();
        // The listener hangs in the proxy's list, which goes with the proxy.
        metadataListener_.remove();
        metadata_.reset();
    }
    if (graph_.ports.erase(id) != 0) {
        const auto onPort = [id](const auto& entry) { return entry.first.first == id || entry.first.second == id; };
        std::erase_if(links_, onPort);
        std::erase_if(retryAfter_, onPort);
    }
    if (wasAudioNode && running_)
        announceMoveOfStreamsFrom(id);
    reconcile();
}

// A port or device link that goes is a change to its stream.
void GraphLinker::noteGoing(std::uint32_t id)
{
    const auto port = graph_.ports.find(id);
    if (port != graph_.ports.end())
        noteChange(port->second.node);
    const auto link = graph_.links.find(id);
    if (link != graph_.links.end() && link->second.inputNode != captureNode_)
        noteChange(link->second.outputNode);
}

void GraphLinker::onOwnLinkRemoved(void* data)
{
    auto* link = static_cast<OwnLink*>(data);
    link->linker->ownLinkFailed(*link);
}

void GraphLinker::onOwnLinkError(void* data, int, int, const char*)
{
    auto* link = static_cast<OwnLink*>(data);
    link->linker->ownLinkFailed(*link);
}

void GraphLinker::onOwnLinkInfo(void* data, const pw_link_info* info)
{
    auto* link = static_cast<OwnLink*>(data);
    if (info != nullptr && (info->change_mask & PW_LINK_CHANGE_MASK_STATE) != 0 && info->state == PW_LINK_STATE_ERROR)
        link->linker->ownLinkFailed(*link);
}

// Called from the link's own events: its proxy is freed later, outside them.
void GraphLinker::ownLinkFailed(OwnLink& link)
{
    if (link.dead)
        return;
    link.dead = true;
    retryAfter_.insert_or_assign(link.ports, Clock::now() + kRetryPause);
    reconcileSoon();
}

bool GraphLinker::groupsKnown() const
{
    return std::all_of(nodes_.begin(), nodes_.end(), [](const auto& entry) { return entry.second->setUp.described; });
}

// A stream of a link group is judged only once every node's group is known, so that an
// excluded program's sound never slips through a chain whose other side is not described yet.
bool GraphLinker::isCaptured(const NodeWatch& node) const
{
    if (node.id == captureNode_)
        return false;
    const auto client = nodeClients_.find(node.id);
    if (client == nodeClients_.end())
        return false;
    const auto watch = clients_.find(client->second);
    if (watch == clients_.end() || !watch->second->captured || !*watch->second->captured)
        return false;
    const auto facts = graph_.nodes.find(node.id);
    if (facts == graph_.nodes.end() || (!facts->second.linkGroup.empty() && !groupsKnown()))
        return false;
    return !isRelayStream(node.id, graph_);
}

void GraphLinker::addLinksOf(const NodeWatch& node, std::map<PortPair, std::uint32_t>& wanted) const
{
    std::vector<std::string> portChannels;
    for (const auto& [id, port] : graph_.ports) {
        if (port.node == node.id && port.output && !port.monitor)
            portChannels.push_back(port.channel);
    }
    const MonoDownmix downmix = monoDownmixOfStream(node.id);
    for (const auto& [outputId, output] : graph_.ports) {
        if (output.node != node.id || !output.output || output.monitor ||
            !isOwnChannelPort(node.layout, portChannels, output.channel))
            continue;
        addLinksFrom(node.id, outputId, captureChannelsFor(output.channel, node.layout, downmix), wanted);
    }
}

// Links one output port of the node to our input ports of the capture channels given (a mask
// by kCaptureChannels index).
void GraphLinker::addLinksFrom(std::uint32_t node, std::uint32_t outputPort, std::uint32_t fed,
                               std::map<PortPair, std::uint32_t>& wanted) const
{
    for (std::uint32_t channel = 0; channel < kCaptureChannelCount; ++channel) {
        if ((fed & (1u << channel)) == 0)
            continue;
        for (const auto& [inputId, input] : graph_.ports) {
            if (input.node == captureNode_ && !input.output && input.channel == kCaptureChannels[channel])
                wanted.emplace(PortPair{outputPort, inputId}, node);
        }
    }
}

// A JACK client's output ports carry what it plays, each into the ports it is connected to: a
// device's, whose channels say where it is heard, or another client's (an effects rack), where
// the port's place among the client's outputs does, as on a device without positions. Its input
// ports, and outputs connected nowhere, carry nothing it plays.
void GraphLinker::addJackLinksOf(const NodeWatch& node, std::map<PortPair, std::uint32_t>& wanted) const
{
    std::uint32_t index = 0;
    for (const auto& [outputId, output] : graph_.ports) {
        if (output.node != node.id || !output.output || output.monitor)
            continue;
        addLinksFrom(node.id, outputId, captureChannelsFedBy(outputId, index++), wanted);
    }
}

std::uint32_t GraphLinker::captureChannelsFedBy(std::uint32_t outputPort, std::uint32_t index) const
{
    std::uint32_t fed = 0;
    bool connected = false;
    for (const auto& [id, link] : graph_.links) {
        if (link.outputPort != outputPort || link.inputNode == captureNode_)
            continue;
        connected = true;
        const auto input = graph_.ports.find(link.inputPort);
        if (input != graph_.ports.end())
            fed |= captureChannelsFor(input->second.channel);
    }
    if (connected && fed == 0)
        fed = captureChannelsFor("AUX" + std::to_string(index));
    return fed;
}

// Every link that should be there now, to the playback node it comes from.
std::map<GraphLinker::PortPair, std::uint32_t> GraphLinker::wantedLinks(Clock::time_point now) const
{
    std::map<PortPair, std::uint32_t> wanted;
    if (!running_ || captureNode_ == SPA_ID_INVALID)
        return wanted;
    for (const auto& [id, node] : nodes_) {
        if (!node->plays() || !isCaptured(*node))
            continue;
        if (!mayLinkNow(node->setUp, node->setUp.unlinkedForMove && linkedToDevice(id), now))
            keepLinksOf(*node, wanted);
        else if (node->jack)
            addJackLinksOf(*node, wanted);
        else
            addLinksOf(*node, wanted);
    }
    return wanted;
}

// A stream that changes keeps the links it has: the session manager may be taking the stream
// down to set it up again, and a link taken away meanwhile can crash the daemon (PipeWire 0.3).
// They are passive, so they do not keep it running; the daemon removes them with the ports. A
// stream whose move took them away (keepsLinksOnPortsAMoveReplaces) gets them again once it has
// moved.
void GraphLinker::keepLinksOf(const NodeWatch& node, std::map<PortPair, std::uint32_t>& wanted) const
{
    if (!keepsLinks(node.setUp, Clock::now()))
        return;
    for (const auto& [ports, link] : links_) {
        const auto output = graph_.ports.find(ports.first);
        if (!link->dead && output != graph_.ports.end() && output->second.node == node.id)
            wanted.emplace(ports, node.id);
    }
}

void GraphLinker::reconcile()
{
    judgeClients();
    const Clock::time_point now = Clock::now();
    const std::map<PortPair, std::uint32_t> wanted = wantedLinks(now);
    std::erase_if(links_, [&wanted](const auto& entry) {
        return entry.second->dead || !wanted.contains(entry.first);
    });
    for (const auto& [ports, outputNode] : wanted) {
        if (links_.contains(ports))
            continue;
        const auto retry = retryAfter_.find(ports);
        if (retry != retryAfter_.end() && retry->second > now) {
            wakeAt(retry->second);
            continue;
        }
        if (retry != retryAfter_.end())
            retryAfter_.erase(retry);
        link(outputNode, ports);
    }
    for (const auto& [id, node] : nodes_) {
        if (!node->plays())
            continue;
        if (node->setUp.unlinkedForMove && !isMoving(id) && hasLinksOn(id))
            node->setUp.unlinkedForMove = false;
        if (const std::optional<Clock::time_point> at = mayLinkAt(node->setUp); at && *at > now)
            wakeAt(*at);
    }
}

bool GraphLinker::hasLinksOn(std::uint32_t stream) const
{
    return std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
        const auto output = graph_.ports.find(entry.first.first);
        return output != graph_.ports.end() && output->second.node == stream;
    });
}

void GraphLinker::link(std::uint32_t outputNode, PortPair ports)
{
    // Passive: the stream runs because it plays to its device, never because of us.
    PropertiesPtr props(pw_properties_new(PW_KEY_OBJECT_LINGER, "false", PW_KEY_LINK_PASSIVE, "true", nullptr));
    if (props == nullptr)
        return;
    pw_properties_setf(props.get(), PW_KEY_LINK_OUTPUT_NODE, "%u", outputNode);
    pw_properties_setf(props.get(), PW_KEY_LINK_OUTPUT_PORT, "%u", ports.first);
    pw_properties_setf(props.get(), PW_KEY_LINK_INPUT_NODE, "%u", captureNode_);
    pw_properties_setf(props.get(), PW_KEY_LINK_INPUT_PORT, "%u", ports.second);

    auto link = std::make_unique<OwnLink>();
    link->linker = this;
    link->ports = ports;
    link->proxy.reset(static_cast<pw_proxy*>(pw_core_create_object(connection_.core(), "link-factory",
                                                                     PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                                                                     &props->dict, 0)));
    if (link->proxy == nullptr)
        return;
    pw_proxy_add_listener(link->proxy.get(), link->proxyListener.hook(), &kOwnLinkProxyEvents, link.get());
    addLinkListener(link->proxy.get(), link->linkListener.hook(), &kOwnLinkEvents, link.get());
    links_.emplace(ports, std::move(link));
}

void GraphLinker::reconcileSoon() { wakeAt(Clock::now()); }

void GraphLinker::wakeAt(Clock::time_point when)
{
    if (wakeAt_ && *wakeAt_ <= when)
        return;
    wakeAt_ = when;
    armTimer(connection_.loop(), timer_, nanosecondsUntil(when));
}

void GraphLinker::onTimer(void* data, std::uint64_t)
{
    auto* self = static_cast<GraphLinker*>(data);
    self->wakeAt_.reset();
    self->reconcile();
}

} // namespace sonwick::platform::pipewire
