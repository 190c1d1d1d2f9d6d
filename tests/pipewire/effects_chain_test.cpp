/*
 * Checks isRelayStream against a small graph held in GraphFacts. desktop builds the shared nodes
 * and ports, and each table case's chain function adds the nodes, ports and links of one effects
 * chain. The test expects kChainPlayback to be a relay exactly as the case says, and the app's own
 * stream kApp never to be one. Nodes are keyed by id with a media class and a link group; ports
 * carry their node, two flags and a channel; links carry the node and port at each end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "platform/linux/pipewire/effects_chain.h"

namespace sonwick::platform::pipewire {
namespace {

// A small graph: a real sink with its monitor, a microphone, and an app's playback stream;
// each case adds the nodes of one chain.
constexpr std::uint32_t kSink = 10;
constexpr std::uint32_t kSinkMonitor = 11;
constexpr std::uint32_t kMicrophone = 20;
constexpr std::uint32_t kMicrophoneOutput = 21;
constexpr std::uint32_t kApp = 30;
constexpr std::uint32_t kAppOutput = 31;
constexpr std::uint32_t kChainPlayback = 40;
constexpr std::uint32_t kChainOther = 50;
constexpr std::uint32_t kChainOtherInput = 51;
constexpr std::uint32_t kChainThird = 60;

GraphFacts desktop()
{
    GraphFacts graph;
    graph.nodes[kSink] = {"Audio/Sink", ""};
    // The second flag is set only on this port of the sink; the first is set on every port a link
    // leaves from and clear on the input ports that feed adds.
    graph.ports[kSinkMonitor] = {kSink, true, true, "FL"};
    graph.nodes[kMicrophone] = {"Audio/Source", ""};
    graph.ports[kMicrophoneOutput] = {kMicrophone, true, false, "MONO"};
    graph.nodes[kApp] = {"Stream/Output/Audio", ""};
    graph.ports[kAppOutput] = {kApp, true, false, "FL"};
    // The stream under test; its link group "chain" is what the group-based cases share with the
    // nodes they add.
    graph.nodes[kChainPlayback] = {"Stream/Output/Audio", "chain"};
    return graph;
}

void feed(GraphFacts& graph, std::uint32_t id, std::uint32_t fromNode, std::uint32_t fromPort, std::uint32_t toNode)
{
    // Every fed node takes its input through the one port id kChainOtherInput, re-pointed at
    // toNode, so each case calls this at most once.
    graph.ports[kChainOtherInput] = {toNode, false, false, "FL"};
    graph.links[id] = {fromNode, fromPort, toNode, kChainOtherInput};
}

struct ChainCase {
    const char* name;
    std::function<void(GraphFacts&)> chain;
    bool relay;
};

void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

class RelayStream : public ::testing::TestWithParam<ChainCase> {};

TEST_P(RelayStream, IsTheStreamThatCarriesOnWhatOthersPlayed)
{
    GraphFacts graph = desktop();
    GetParam().chain(graph);
    EXPECT_EQ(isRelayStream(kChainPlayback, graph), GetParam().relay);
    EXPECT_FALSE(isRelayStream(kApp, graph)) << "an app's own stream";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayStream,
    ::testing::Values(
        ChainCase{"VirtualSink", [](GraphFacts& g) { g.nodes[kChainOther] = {"Audio/Sink", "chain"}; }, true},
        ChainCase{"EchoCanceller",
                  [](GraphFacts& g) {
                      g.nodes[kChainOther] = {"Stream/Input/Audio", "chain"};
                      feed(g, 90, kMicrophone, kMicrophoneOutput, kChainOther);
                      // The same microphone capture as MicrophoneLoopback, which expects false;
                      // the sink and source added to the group here turn the answer to true.
                      g.nodes[kChainThird] = {"Audio/Sink", "chain"};
                      g.nodes[kChainThird + 1] = {"Audio/Source", "chain"};
                  },
                  true},
        ChainCase{"CaptureOfASinkMonitor",
                  [](GraphFacts& g) {
                      g.nodes[kChainOther] = {"Stream/Input/Audio", "chain"};
                      feed(g, 90, kSink, kSinkMonitor, kChainOther);
                  },
                  true},
        ChainCase{"CaptureOfAPlaybackStream",
                  [](GraphFacts& g) {
                      g.nodes[kChainOther] = {"Stream/Input/Audio", "chain"};
                      feed(g, 90, kApp, kAppOutput, kChainOther);
                  },
                  true},
        ChainCase{"FilterNodeFedByAMonitor", [](GraphFacts& g) { feed(g, 90, kSink, kSinkMonitor, kChainPlayback); },
                  true},
        ChainCase{"MicrophoneLoopback",
                  [](GraphFacts& g) {
                      g.nodes[kChainOther] = {"Stream/Input/Audio", "chain"};
                      feed(g, 90, kMicrophone, kMicrophoneOutput, kChainOther);
                  },
                  false},
        ChainCase{"CaptureSideNotLinkedYet", [](GraphFacts& g) { g.nodes[kChainOther] = {"Stream/Input/Audio", "chain"}; },
                  true},
        // A JACK client has no media.class and no link group: a rack that JACK apps play into.
        ChainCase{"JackRackFedByAJackApp",
                  [](GraphFacts& g) {
                      // Both JACK nodes have an empty link group, so the only tie between them is
                      // the link from the other client's output port into the playback node's
                      // input port.
                      g.nodes[kChainPlayback] = {kJackClientClass, ""};
                      g.nodes[kChainOther] = {kJackClientClass, ""};
                      g.ports[kChainOther + 1] = {kChainOther, true, false, ""};
                      g.ports[kChainPlayback + 1] = {kChainPlayback, false, false, ""};
                      g.links[90] = {kChainOther, kChainOther + 1, kChainPlayback, kChainPlayback + 1};
                  },
                  true},
        ChainCase{"JackAppTakingInTheMicrophone",
                  [](GraphFacts& g) {
                      g.nodes[kChainPlayback] = {kJackClientClass, ""};
                      feed(g, 90, kMicrophone, kMicrophoneOutput, kChainPlayback);
                  },
                  false},
        ChainCase{"SinkOfAnotherGroup", [](GraphFacts& g) { g.nodes[kChainOther] = {"Audio/Sink", "other"}; }, false},
        ChainCase{"NoGroupAndNothingFed", [](GraphFacts& g) { g.nodes[kChainPlayback].linkGroup.clear(); }, false}),
    [](const auto& param) { return std::string(param.param.name); });

// 999 is no key of the graph's nodes.
TEST(RelayStream, UnknownNodeIsNoRelay) { EXPECT_FALSE(isRelayStream(999, desktop())); }

} // namespace
} // namespace sonwick::platform::pipewire
