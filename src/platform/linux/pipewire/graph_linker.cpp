#include "platform/linux/pipewire/graph_linker.h"

#include <charconv>
#include <new>
#include <string_view>

#include "platform/linux/audio.h"
#include "platform/linux/pipewire/channel_map.h"
#include "platform/linux/pipewire/process_tree.h"

namespace sonwick::platform::pipewire {
namespace {

constexpr std::string_view kPlaybackStreamClass = "Stream/Output/Audio";

std::string_view lookup(const spa_dict& props, const char* key)
{
    const char* value = spa_dict_lookup(&props, key);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

std::optional<std::uint32_t> numberOf(std::string_view text)
{
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

// The process that plays through a client. PipeWire's pulse server speaks for many programs
// over one connection and names each one's process in application.process.id; the pid of the
// socket's peer is the fallback for clients that give none.
std::optional<std::uint32_t> processOf(const spa_dict& clientProps)
{
    if (const auto pid = numberOf(lookup(clientProps, PW_KEY_APP_PROCESS_ID)))
        return pid;
    return numberOf(lookup(clientProps, PW_KEY_SEC_PID));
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

GraphLinker::GraphLinker(Connection& connection, LoopbackTarget target) : connection_(connection), target_(target) {}

GraphLinker::~GraphLinker() = default;

HRESULT GraphLinker::create(Connection& connection, LoopbackTarget target, std::unique_ptr<GraphLinker>& linker)
{
    std::unique_ptr<GraphLinker> created(new (std::nothrow) GraphLinker(connection, target));
    if (created == nullptr)
        return E_OUTOFMEMORY;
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
    linkWhatIsDue();
}

void GraphLinker::start()
{
    running_ = true;
    linkWhatIsDue();
}

void GraphLinker::stop()
{
    running_ = false;
    // Our links do not linger: freeing a proxy has the daemon destroy its link.
    links_.clear();
}

bool GraphLinker::capturePortsReady() const
{
    bool left = false;
    bool right = false;
    for (const auto& [id, port] : ports_) {
        if (port.nodeId == captureNode_ && !port.output) {
            left = left || port.channel == "FL";
            right = right || port.channel == "FR";
        }
    }
    return left && right;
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
        self->notePlaybackNode(id, *props);
    else if (kind == PW_TYPE_INTERFACE_Port)
        self->notePort(id, *props);
    else if (kind == PW_TYPE_INTERFACE_Metadata)
        self->noteMetadata(id, *props);
    else
        return;
    self->linkWhatIsDue();
    self->connection_.wake();
}

void GraphLinker::onGlobalRemove(void* data, std::uint32_t id) { static_cast<GraphLinker*>(data)->forget(id); }

void GraphLinker::watchClient(std::uint32_t id)
{
    auto watch = std::make_unique<ClientWatch>();
    watch->linker = this;
    watch->proxy.reset(bindClient(asRegistry(registry_.get()), id));
    if (watch->proxy == nullptr)
        return;
    addClientListener(watch->proxy.get(), watch->listener.hook(), &kClientEvents, watch.get());
    clients_.insert_or_assign(id, std::move(watch));
}

// The tree is judged once, when the client is first described: the process tree as it stood
// when the stream's program connected.
void GraphLinker::onClientInfo(void* data, const pw_client_info* info)
{
    auto* watch = static_cast<ClientWatch*>(data);
    if (watch->inTree || info == nullptr || info->props == nullptr)
        return;
    const std::optional<std::uint32_t> process = processOf(*info->props);
    watch->inTree = process && isInProcessTree(*process, watch->linker->target_.processId);
    watch->linker->linkWhatIsDue();
}

void GraphLinker::notePlaybackNode(std::uint32_t id, const spa_dict& props)
{
    if (lookup(props, PW_KEY_MEDIA_CLASS) != kPlaybackStreamClass)
        return;
    const std::optional<std::uint32_t> client = numberOf(lookup(props, PW_KEY_CLIENT_ID));
    if (client)
        playbackNodes_.insert_or_assign(id, *client);
}

void GraphLinker::notePort(std::uint32_t id, const spa_dict& props)
{
    const std::optional<std::uint32_t> node = numberOf(lookup(props, PW_KEY_NODE_ID));
    const std::string_view channel = lookup(props, PW_KEY_AUDIO_CHANNEL);
    if (!node || channel.empty() || lookup(props, PW_KEY_PORT_MONITOR) == "true")
        return;
    ports_.insert_or_assign(id, PortInfo{*node, lookup(props, PW_KEY_PORT_DIRECTION) == "out", std::string(channel)});
}

void GraphLinker::noteMetadata(std::uint32_t id, const spa_dict& props)
{
    if (lookup(props, PW_KEY_METADATA_NAME) == "default")
        defaultMetadata_ = id;
}

// Ids are unique across kinds, so one removal forgets whatever the id was. The daemon has
// already destroyed the links of a port that went; only our proxies for them are left.
void GraphLinker::forget(std::uint32_t id)
{
    clients_.erase(id);
    playbackNodes_.erase(id);
    if (defaultMetadata_ == id)
        defaultMetadata_.reset();
    if (ports_.erase(id) != 0)
        std::erase_if(links_, [id](const auto& entry) { return entry.first.first == id || entry.first.second == id; });
}

bool GraphLinker::isCaptured(std::uint32_t nodeId) const
{
    if (nodeId == captureNode_)
        return false;
    const auto node = playbackNodes_.find(nodeId);
    if (node == playbackNodes_.end())
        return false;
    const auto client = clients_.find(node->second);
    if (client == clients_.end() || !client->second->inTree)
        return false;
    return *client->second->inTree == target_.includeTree;
}

void GraphLinker::linkWhatIsDue()
{
    if (!running_ || captureNode_ == SPA_ID_INVALID)
        return;
    for (const auto& [outputId, output] : ports_) {
        if (!output.output || !isCaptured(output.nodeId))
            continue;
        for (const auto& [inputId, input] : ports_) {
            if (!input.output && input.nodeId == captureNode_ && channelFeeds(output.channel, input.channel))
                link(output.nodeId, outputId, inputId);
        }
    }
}

void GraphLinker::link(std::uint32_t outputNode, std::uint32_t outputPort, std::uint32_t inputPort)
{
    const PortPair ports{outputPort, inputPort};
    if (links_.contains(ports))
        return;
    PropertiesPtr props(pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr));
    if (props == nullptr)
        return;
    pw_properties_setf(props.get(), PW_KEY_LINK_OUTPUT_NODE, "%u", outputNode);
    pw_properties_setf(props.get(), PW_KEY_LINK_OUTPUT_PORT, "%u", outputPort);
    pw_properties_setf(props.get(), PW_KEY_LINK_INPUT_NODE, "%u", captureNode_);
    pw_properties_setf(props.get(), PW_KEY_LINK_INPUT_PORT, "%u", inputPort);

    ProxyPtr proxy(static_cast<pw_proxy*>(pw_core_create_object(connection_.core(), "link-factory",
                                                                PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0)));
    if (proxy != nullptr)
        links_.emplace(ports, std::move(proxy));
}

} // namespace sonwick::platform::pipewire
