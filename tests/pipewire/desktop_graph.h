#pragma once
// What a desktop's graph has beyond the private session's one sink, made in that session by
// PipeWire's and PulseAudio's own tools: more sinks, an effects chain, a forced graph rate,
// and streams moved between sinks as a mixer moves them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace sonwick::test {

// The sink that the session starts with, and the default one.
inline constexpr const char* kSessionSink = "test-sink";

// A null sink with the given channel positions ("MONO", "FL FR FC LFE RL RR") and any further
// properties ("priority.session=2000"), destroyed again with the object.
class NullSink {
public:
    NullSink(std::string name, const std::string& positions, const std::string& moreProperties = "");
    ~NullSink();
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;

    // Whether it is in the graph and the PulseAudio server lists it, so that streams can move there.
    bool created() const { return id_.has_value(); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::optional<unsigned> id_;
};

// An effects chain as pw-loopback makes one: a virtual sink, and a playback stream of the
// chain's own that plays what reaches the sink on to another sink. Unloaded with the object.
class LoopbackChain {
public:
    LoopbackChain(std::string sinkName, const std::string& playsOnTo);
    ~LoopbackChain();
    LoopbackChain(const LoopbackChain&) = delete;
    LoopbackChain& operator=(const LoopbackChain&) = delete;

    // Whether the sink is listed and the chain's stream is linked on to its sink.
    bool ready() const { return ready_; }
    const std::string& sinkName() const { return sinkName_; }

private:
    std::string sinkName_;
    std::unique_ptr<ChildProcess> loopback_;
    bool ready_ = false;
};

// Forces the graph's rate (clock.force-rate) for as long as it lives, and lets the graph choose
// again when it goes, whatever the test did in between.
class ForcedRate {
public:
    explicit ForcedRate(int rate);
    ~ForcedRate();
    ForcedRate(const ForcedRate&) = delete;
    ForcedRate& operator=(const ForcedRate&) = delete;

    bool set() const { return set_; }

private:
    bool set_ = false;
};

// The rate that a node of the graph runs at (its format's), 0 while it has none.
int nodeRate(const std::string& nodeName);

// The rate that the graph runs a driver (a sink) at, 0 while it runs none. PipeWire 1.x may
// leave a driver's format at 48 kHz while the graph runs at a forced rate; its pw-top shows the
// rate the graph runs at (--batch-mode, which 0.3.65's pw-top lacks: there the format follows the
// graph's rate).
int graphRate(const std::string& driverName);

// The sink that the PulseAudio server names as the default.
std::string defaultSink();

// A playback stream as the PulseAudio server lists it (it lists every app's, of every kind).
struct PlaybackStream {
    unsigned index = 0;
    std::string sink;   // the name of the sink it plays on, empty while it is on none
    long processId = 0; // application.process.id, the stream's own or its client's
};

std::vector<PlaybackStream> playbackStreams();

// The sinks where the streams of a process (as application.process.id names it) play.
std::vector<std::string> sinksOfProcess(long processId);

// Moves the streams of a process to a sink, as a mixer does (pactl move-sink-input), and waits
// until the server shows them all there, asking again now and then: the session manager does
// not always carry out a move. False when the process has no stream or a stream did not arrive
// within the bound.
bool moveStreamsOf(long processId, const std::string& sink, milliseconds bound = milliseconds(5000));

// Waits until the process has a stream, at most the bound.
bool waitForStreamOf(long processId, milliseconds bound = milliseconds(5000));

// Waits until a JACK client of the name (its node.name; JACK clients' nodes have no media.class)
// plays into the graph: one of its outputs is connected. The PulseAudio server lists no JACK client among its streams.
bool waitForJackClientNamed(const std::string& name, milliseconds bound = milliseconds(5000));

// Whether the session's graph still runs: a short tone plays to its end in a few times its length.
bool sessionStillPlays();

// The tool's node as the graph names it.
inline constexpr const char* kToolNodeName = "brivane-sonwick";

// The ids of the links that a client of the tool made.
std::vector<unsigned> linksOfTheTool();

// What the daemon still holds of the tool: its node, links made by a client of the tool, and
// links whose client is gone (a link made to outlive its client). Empty while no tool runs.
std::vector<std::string> leftoversOfTheTool();

// The same, after giving the daemon a moment: it lets go of a client's objects once it has seen
// the client's connection close.
std::vector<std::string> leftoversAfterAWhile();

// Words joined by commas, for a failure's message.
std::string joined(const std::vector<std::string>& words);

} // namespace sonwick::test
