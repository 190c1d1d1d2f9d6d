/*
 * Test helpers that drive and watch a PipeWire session through its command-line tools: RAII null
 * sinks and a pw-loopback chain, a forced graph rate, rate readings, playback streams found and
 * moved through pactl, and checks for what the tool's client leaves in the graph. Graph views come
 * from listGraph, PulseAudio views from pactl text parsed in the C locale. Constructors wait until
 * an object shows both in the graph and to the PulseAudio server before keeping it, and
 * destructors destroy it and wait for its node to go. Every wait polls through waitUntil, with
 * pactl polls spaced by kPulsePollInterval.
 */
#include "desktop_graph.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "pipewire_session.h"

namespace sonwick::test {
namespace {

using Clock = std::chrono::steady_clock;

// Bound on each wait for an object to appear in, or vanish from, the graph or the PulseAudio
// server.
constexpr milliseconds kAppearBound{5000};

// WirePlumber (0.4.13) suspends a device node 5 s after it goes idle, and crashes when the node
// has been destroyed in between; devices that the tests make and destroy are never suspended.
constexpr const char* kNeverSuspended = "session.suspend-timeout-seconds=0";
constexpr milliseconds kPollInterval{50};
// Every pactl is a client of the PulseAudio server. One kept busy answering listings while a
// stream moves is slow to pause the stream before the session manager gives it the new sink's
// channels, and the daemon then refuses the new ports and ends the stream ("was started",
// PipeWire 0.3): the player's stream dies in the move, with or without a capture. Listings
// through pactl are asked for no oftener than this.
constexpr milliseconds kPulsePollInterval{250};
// How long a move is given before it is asked for again.
constexpr milliseconds kMoveRetry{1000};

// Polls until the condition holds, at most the bound.
bool waitUntil(const std::function<bool()>& condition, milliseconds bound, milliseconds interval = kPollInterval)
{
    // The condition is tested before the deadline, so one that already holds returns true even
    // with a zero bound.
    const Clock::time_point deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// Returns the first node with that name in listGraph's order, or nullopt when none has it.
std::optional<unsigned> nodeIdNamed(const std::string& name)
{
    for (const GraphObject& node : listGraph("Node")) {
        if (node.prop("node.name") == name)
            return node.id;
    }
    return std::nullopt;
}

// pactl in the session, in the C locale, so that its listings read the same everywhere.
std::string pactl(const std::vector<std::string>& arguments)
{
    ChildOptions options;
    options.arguments = arguments;
    options.environment = sessionEnvironment();
    options.environment.emplace_back("LC_ALL", "C");
    return runToEnd(programPath("pactl"), options, "", milliseconds(10000)).output;
}

// One entry of `pactl list <type>`: "Sink Input #7", its "Name: value" fields and its
// properties ('key = "value"').
struct PulseEntry {
    unsigned index = 0;
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> props;

    std::string field(const std::string& name) const
    {
        const auto found = fields.find(name);
        return found != fields.end() ? found->second : std::string();
    }
    std::string prop(const std::string& name) const
    {
        const auto found = props.find(name);
        return found != props.end() ? found->second : std::string();
    }
};

// Leading tabs are skipped, and a line of only tabs (or an empty one) adds nothing. For
// '\t\tapplication.process.id = "1234"' the key runs from the first non-tab to " = \"" and the
// value lies between the quotes: equals + 4 up to the closing quote, hence length size - equals -
// 5. Any other line with ": " becomes a field.
void readPulseLine(const std::string& line, PulseEntry& entry)
{
    const std::size_t start = line.find_first_not_of('\t');
    if (start == std::string::npos)
        return;
    const std::size_t equals = line.find(" = \"", start);
    if (equals != std::string::npos && line.back() == '"') {
        entry.props[line.substr(start, equals - start)] = line.substr(equals + 4, line.size() - equals - 5);
        return;
    }
    const std::size_t colon = line.find(": ", start);
    if (colon != std::string::npos)
        entry.fields[line.substr(start, colon - start)] = line.substr(colon + 2);
}

// A header is a line not starting with a tab that holds '#': "Sink Input #7" opens an entry with
// index 7. Lines before the first header are dropped, and the rest go to the latest entry.
std::vector<PulseEntry> listPulse(const std::string& type)
{
    std::vector<PulseEntry> entries;
    std::istringstream lines(pactl({"list", type}));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t hash = line.find('#');
        if (!line.empty() && line.front() != '\t' && hash != std::string::npos) {
            entries.push_back(PulseEntry{static_cast<unsigned>(std::atol(line.c_str() + hash + 1)), {}, {}});
        } else if (!entries.empty()) {
            readPulseLine(line, entries.back());
        }
    }
    return entries;
}

// Sink indexes to names, from `pactl list short sinks` ("index<TAB>name<TAB>...").
std::map<std::string, std::string> sinkNames()
{
    // Keys stay text, so they compare directly with a sink input's "Sink" field, which holds the
    // sink's index. A line with one tab takes the rest of the line as the name, since substr with
    // npos reads to the end.
    std::map<std::string, std::string> names;
    std::istringstream lines(pactl({"list", "short", "sinks"}));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::size_t end = line.find('\t', tab + 1);
        names[line.substr(0, tab)] = line.substr(tab + 1, end == std::string::npos ? end : end - tab - 1);
    }
    return names;
}

bool pulseListsSink(const std::string& name)
{
    const std::map<std::string, std::string> names = sinkNames();
    return std::any_of(names.begin(), names.end(), [&](const auto& entry) { return entry.second == name; });
}

std::vector<PlaybackStream> streamsOfProcess(long processId)
{
    std::vector<PlaybackStream> found;
    for (const PlaybackStream& stream : playbackStreams()) {
        if (stream.processId == processId)
            found.push_back(stream);
    }
    return found;
}

// False for an empty list, so a caller keeps waiting while the process has no stream at all.
bool allOn(const std::vector<PlaybackStream>& streams, const std::string& sink)
{
    return !streams.empty() &&
           std::all_of(streams.begin(), streams.end(), [&](const PlaybackStream& s) { return s.sink == sink; });
}

} // namespace

// object.linger keeps the node after pw-cli exits. id_ is set only once the node is both in the
// graph and listed by pactl. A node that reaches the graph but never reaches pactl within the
// bound is destroyed again. One that never appears leaves id_ empty and is not destroyed.
NullSink::NullSink(std::string name, const std::string& positions, const std::string& moreProperties)
    : name_(std::move(name))
{
    runInSession("pw-cli", {"create-node", "adapter",
                            "{ factory.name=support.null-audio-sink node.name=" + name_ +
                                " media.class=Audio/Sink object.linger=true audio.position=[" + positions + "] " +
                                kNeverSuspended + " " + moreProperties + " }"});
    std::optional<unsigned> id;
    waitUntil([&] { return (id = nodeIdNamed(name_)).has_value(); }, kAppearBound);
    if (id && waitUntil([&] { return pulseListsSink(name_); }, kAppearBound, kPulsePollInterval))
        id_ = id;
    else if (id)
        runInSession("pw-cli", {"destroy", std::to_string(*id)});
}

// Only a sink that fully appeared is destroyed, and the destructor returns once no node of that
// name is left or the bound runs out.
NullSink::~NullSink()
{
    if (!id_)
        return;
    runInSession("pw-cli", {"destroy", std::to_string(*id_)});
    waitUntil([&] { return !nodeIdNamed(name_).has_value(); }, kAppearBound);
}

// pw-loopback's capture side is the sink called sinkName_, and its playback side, called sinkName_
// + "-out", targets playsOnTo.
LoopbackChain::LoopbackChain(std::string sinkName, const std::string& playsOnTo) : sinkName_(std::move(sinkName))
{
    ChildOptions options;
    options.arguments = {"--capture-props=media.class=Audio/Sink node.name=" + sinkName_ + " node.description=" + sinkName_ +
                             " " + kNeverSuspended,
                         "--playback-props=node.name=" + sinkName_ + "-out target.object=" + playsOnTo};
    options.environment = sessionEnvironment();
    loopback_ = ChildProcess::start(programPath("pw-loopback"), options);
    if (loopback_ == nullptr)
        return;
    // Ready once its stream plays on: a link leaves the chain's playback node.
    const auto linkedOn = [&] {
        const std::optional<unsigned> out = nodeIdNamed(sinkName_ + "-out");
        if (!out)
            return false;
        const std::vector<GraphObject> links = listGraph("Link");
        return std::any_of(links.begin(), links.end(), [&](const GraphObject& link) {
            // Node ids are compared as the decimal text that link properties hold.
            return link.prop("link.output.node") == std::to_string(*out);
        });
    };
    // ready_ needs both waits to succeed, in order: pactl lists the sink, then a link leaves the
    // playback node.
    ready_ = waitUntil([&] { return pulseListsSink(sinkName_); }, kAppearBound, kPulsePollInterval) &&
             waitUntil(linkedOn, kAppearBound);
}

// Kills the process, waits up to 5 s for it, then waits for the chain's sink node to leave the
// graph.
LoopbackChain::~LoopbackChain()
{
    if (loopback_ == nullptr)
        return;
    // Its nodes go with its connection.
    loopback_->kill();
    loopback_->wait(milliseconds(5000));
    waitUntil([&] { return !nodeIdNamed(sinkName_).has_value(); }, kAppearBound);
}

ForcedRate::ForcedRate(int rate)
{
    // set_ records only whether pw-metadata exited with status 0.
    set_ = runInSession("pw-metadata", {"-n", "settings", "0", "clock.force-rate", std::to_string(rate)}).status == 0;
}

// Writes 0 whether or not the constructor's write succeeded.
ForcedRate::~ForcedRate() { runInSession("pw-metadata", {"-n", "settings", "0", "clock.force-rate", "0"}); }

// From `pw-cli enum-params <id> Format`: the line after the rate's key holds "Int <rate>".
int nodeRate(const std::string& nodeName)
{
    // Returns 0 when the node is missing or no rate can be read.
    const std::optional<unsigned> id = nodeIdNamed(nodeName);
    if (!id)
        return 0;
    std::istringstream lines(runInSession("pw-cli", {"enum-params", std::to_string(*id), "Format"}).output);
    std::string line;
    while (std::getline(lines, line)) {
        // A line naming the rate's key is followed by the value line; for "Int 48000" this returns
        // 48000. A value line without "Int " lets the scan go on.
        if (line.find("Format:Audio:rate") == std::string::npos || !std::getline(lines, line))
            continue;
        const std::size_t value = line.find("Int ");
        if (value != std::string::npos)
            return std::atoi(line.c_str() + value + 4);
    }
    return 0;
}

int graphRate(const std::string& driverName)
{
    // If pw-top fails, the driver node's negotiated format rate is used instead.
    const RunResult top = runInSession("pw-top", {"--batch-mode", "--iterations", "2"});
    if (top.status != 0)
        return nodeRate(driverName);
    int rate = 0;
    std::istringstream lines(top.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        // Takes lines of more than four words whose last word is the driver's name and whose
        // fourth word is a positive number. Each such line overwrites rate, so the second
        // iteration's reading wins over the first.
        if (words.size() > 4 && words.back() == driverName && std::atoi(words[3].c_str()) > 0)
            rate = std::atoi(words[3].c_str());
    }
    return rate;
}

std::string defaultSink()
{
    std::string name = pactl({"get-default-sink"});
    // Strips the trailing newline and spaces of pactl's answer.
    while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
        name.pop_back();
    return name;
}

// A native client (pw-play, the ALSA plugin) puts application.process.id on its client only,
// a PulseAudio client on its stream too.
std::vector<PlaybackStream> playbackStreams()
{
    const std::map<std::string, std::string> sinks = sinkNames();
    // The client listing is fetched at most once per call, and only for the first stream that
    // lacks its own process id.
    std::optional<std::map<std::string, long>> clientProcess; // listed only when a stream needs it
    std::vector<PlaybackStream> streams;
    for (const PulseEntry& input : listPulse("sink-inputs")) {
        PlaybackStream stream;
        stream.index = input.index;
        const auto sink = sinks.find(input.field("Sink"));
        // A stream whose "Sink" index is missing from the sink listing keeps an empty sink name.
        if (sink != sinks.end())
            stream.sink = sink->second;
        stream.processId = std::atol(input.prop("application.process.id").c_str());
        // A process id of 0 means the stream property was absent or not a number. The id then
        // comes from the stream's "Client" entry, e.g. client 12 with application.process.id
        // "4321" gives 4321. With no such client it stays 0.
        if (stream.processId == 0) {
            if (!clientProcess) {
                clientProcess.emplace();
                for (const PulseEntry& client : listPulse("clients"))
                    (*clientProcess)[std::to_string(client.index)] =
                        std::atol(client.prop("application.process.id").c_str());
            }
            const auto client = clientProcess->find(input.field("Client"));
            if (client != clientProcess->end())
                stream.processId = client->second;
        }
        streams.push_back(stream);
    }
    return streams;
}

std::vector<std::string> sinksOfProcess(long processId)
{
    std::vector<std::string> sinks;
    // One entry per stream, so a process with two streams on one sink yields that sink twice.
    for (const PlaybackStream& stream : streamsOfProcess(processId))
        sinks.push_back(stream.sink);
    return sinks;
}

bool waitForStreamOf(long processId, milliseconds bound)
{
    return waitUntil([&] { return !streamsOfProcess(processId).empty(); }, bound, kPulsePollInterval);
}

bool waitForJackClientNamed(const std::string& name, milliseconds bound)
{
    // Waits for a node with that name and no media.class that has at least one link leaving it.
    return waitUntil(
        [&] {
            std::set<std::string> nodes;
            for (const GraphObject& node : listGraph("Node")) {
                if (node.prop("media.class").empty() && node.prop("node.name") == name)
                    nodes.insert(std::to_string(node.id));
            }
            // The link listing is skipped while no such node exists.
            const std::vector<GraphObject> links = nodes.empty() ? std::vector<GraphObject>() : listGraph("Link");
            return std::any_of(links.begin(), links.end(),
                               [&](const GraphObject& link) { return nodes.contains(link.prop("link.output.node")); });
        },
        bound, kPulsePollInterval);
}

bool moveStreamsOf(long processId, const std::string& sink, milliseconds bound)
{
    const Clock::time_point deadline = Clock::now() + bound;
    // asked starts at the clock's epoch, so the first pass sends a move request at once.
    Clock::time_point asked{};
    for (;;) {
        const std::vector<PlaybackStream> streams = streamsOfProcess(processId);
        // Streams already all on the sink return true without any request.
        if (allOn(streams, sink))
            return true;
        if (Clock::now() >= deadline)
            return false;
        // Requests are repeated every kMoveRetry, and only for streams not yet on the sink. The
        // stream list is re-read on every pass, so streams that appear late are moved too.
        if (Clock::now() - asked >= kMoveRetry) {
            for (const PlaybackStream& stream : streams) {
                if (stream.sink != sink)
                    pactl({"move-sink-input", std::to_string(stream.index), sink});
            }
            asked = Clock::now();
        }
        // The pause keeps pactl listings no more frequent than kPulsePollInterval, as that
        // constant's comment requires.
        std::this_thread::sleep_for(kPulsePollInterval);
    }
}

bool sessionStillPlays()
{
    ChildOptions options;
    // Succeeds when pw-play plays a short tone to the session sink and exits with status 0 within
    // 3 s.
    options.arguments = {"--target", kSessionSink, toneFile(440, 0.1, 0.2)};
    options.environment = sessionEnvironment();
    return runToEnd(programPath("pw-play"), options, "", milliseconds(3000)).status == 0;
}

namespace {

std::set<std::string> clientsOfTheTool(const std::vector<GraphObject>& clients)
{
    // Ids are kept as text to match links' client.id property.
    std::set<std::string> ids;
    for (const GraphObject& client : clients) {
        if (client.prop("application.name") == kToolNodeName)
            ids.insert(std::to_string(client.id));
    }
    return ids;
}

} // namespace

std::vector<unsigned> linksOfTheTool()
{
    // A link counts as the tool's when its client.id names a client whose application.name is
    // kToolNodeName.
    const std::set<std::string> toolClients = clientsOfTheTool(listGraph("Client"));
    std::vector<unsigned> links;
    for (const GraphObject& link : listGraph("Link")) {
        if (toolClients.contains(link.prop("client.id")))
            links.push_back(link.id);
    }
    return links;
}

std::vector<std::string> leftoversOfTheTool()
{
    std::vector<std::string> leftovers;
    // Lists any node named as the tool, and any link whose owning client is gone or belongs to the
    // tool.
    for (const GraphObject& node : listGraph("Node")) {
        if (node.prop("node.name") == kToolNodeName)
            leftovers.push_back("node " + std::to_string(node.id));
    }
    const std::vector<GraphObject> clients = listGraph("Client");
    const std::set<std::string> toolClients = clientsOfTheTool(clients);
    std::set<std::string> liveClients;
    for (const GraphObject& client : clients)
        liveClients.insert(std::to_string(client.id));
    for (const GraphObject& link : listGraph("Link")) {
        const std::string owner = link.prop("client.id");
        if (!liveClients.contains(owner) || toolClients.contains(owner))
            leftovers.push_back("link " + std::to_string(link.id) + " of client " + owner);
    }
    return leftovers;
}

std::vector<std::string> leftoversAfterAWhile()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polls every 100 ms for up to 2 s until the list empties, and returns the last list read.
    std::vector<std::string> leftovers = leftoversOfTheTool();
    while (!leftovers.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(100));
        leftovers = leftoversOfTheTool();
    }
    return leftovers;
}

std::string joined(const std::vector<std::string>& words)
{
    // Words joined with ", "; an empty list gives an empty string.
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : ", ") + word;
    return text;
}

} // namespace sonwick::test
