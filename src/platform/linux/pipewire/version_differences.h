#pragma once
// What this layer relies on that is not the same in every PipeWire and WirePlumber version, kept
// here and nowhere else. Three generations are in use: Debian 12's PipeWire 0.3.65 with
// WirePlumber 0.4.13, Debian 13's 1.4.2 with 0.5.8, and the 1.6 with 0.5 that rolling
// distributions run (tested with 1.6.9 and 0.5.18, Debian unstable). Seen to be the same in all,
// and relied on elsewhere without a word here: the registry's properties that tie a stream to
// its client and process, link creation through "link-factory", and passive links
// (`link.passive`), which in all let a stream pause and never wake it, though 1.2 reworked how
// the daemon suspends nodes; and a pw_thread_loop run by its own thread, though 1.6 reworked how
// a loop is locked (a loop has a lock of its own, which the thread loop's lock now is): a thread
// loop that a thread of ours runs in its place is another matter (takesThreadLoopLockToEnter).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonwick::platform::pipewire {

struct PipeWireVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned micro = 0;

    friend auto operator<=>(const PipeWireVersion&, const PipeWireVersion&) = default;
};

// "1.4.2" and the like, as `core.version` and pw_get_library_version() give it; anything after
// the third number ("1.4.2-1~bpo12+1") is ignored.
std::optional<PipeWireVersion> parsePipeWireVersion(std::string_view text);

// The configuration a client names to get a real-time data thread, where our capture runs.
// Up to 1.3.80, client-rt.conf: client.conf does not load the real-time module. From 1.3.81,
// client.conf loads it, client-rt.conf is gone, and naming it makes libpipewire warn on
// standard error at every start.
const char* realTimeClientConfig(PipeWireVersion library);

// Where our capture node is processed, each graph cycle.
//
// Up to 1.1.80 a node runs on its context's data thread, whatever the flags: that thread wakes
// at each cycle and signals our packet event, which wakes the thread that writes the output, a
// second one. From 1.1.81 a filter connected without PW_FILTER_FLAG_RT_PROCESS is an
// asynchronous node of the loop its context was made with (node.loop.class "main",
// node.async): whoever runs that loop processes it, so the thread that waits for packets can
// run it and wake alone. Such a node reads what its peers wrote in the cycle before, one
// quantum later, as every asynchronous node does (pw-record 1.x's among them); one that is late
// misses its cycles alone, without holding up the graph. Both the library, which makes the
// node so, and the daemon, whose graph must leave a late asynchronous node behind rather than
// wait for it, have to be of 1.1.81 or later.
//
// What that costs in a device switch: the buffers of an asynchronous node's links are two, used
// in turn by the parity of the driver's cycle count, and a stream moved to another device goes
// over to that device's driver, whose count has a parity of its own. Where the new driver's
// first cycle has the parity of the old one's last, the quantum written in that last cycle is
// written over before it is read: a move between devices may lose one quantum (seen in a third
// to four fifths of the moves with 1.4.2 and 1.6.9), for every asynchronous node that follows the
// stream, pw-record 1.x's alike, whatever links it keeps.
bool capturesOnWaitingThread(PipeWireVersion library, PipeWireVersion daemon);

// How a thread of ours runs the loop of a pw_thread_loop that has no thread of its own, as that
// thread would: up to 1.5.80 it takes the thread loop's lock and then enters the loop, whose
// hooks let the lock go around each poll; from 1.5.81 the loop has a lock of its own, which
// entering it takes (and the thread loop's lock is that lock).
bool takesThreadLoopLockToEnter(PipeWireVersion library);

// Whether our links may stay on the ports of a playback stream that a move is about to replace
// (a move to a device of another layout: the session manager suspends the stream, then has its
// program make ports of the new layout). With 0.3's daemon they may, and go with the ports:
// taking one away in the middle of the move can crash that daemon. With 1.x's they may not: the
// suspension clears the ports' formats, and the next recalculation of the graph negotiates every
// link on them again, ours among them (a passive link too), setting a format on a port that the
// program may have removed already: the stream ends in an error and plays nowhere until its
// program starts it again (1.6.9 with WirePlumber 0.5.18: 3 of 6 runs of the tests' device
// switch; 1.4.2 now and then). There our links are taken away as the move is announced, before
// the session manager suspends the stream (tested with 1.4.2 and 1.6.9).
bool keepsLinksOnPortsAMoveReplaces(PipeWireVersion daemon);

// How a stream's converter mixes its channels into a device's one mono port.
enum class MonoDownmix {
    // Up to 0.3.65 a mono port is taken for a centre channel: each front side goes into it at
    // -3 dB, so a stereo stream becomes 0.707·(L+R), 3 dB above its level for a tone that is the
    // same on both sides.
    sumAtMinus3dB,
    // From 0.3.66 a mono port is a layout of its own and gets the average of the channels:
    // (L+R)/2, the level of such a tone.
    average,
};

// The converter runs in the process that owns the stream (for PulseAudio apps, the PulseAudio
// server), with that process's libpipewire: its version, not the daemon's, decides.
MonoDownmix monoDownmixOf(PipeWireVersion converter);

// What a stream's "target.node" or "target.object" in the session manager's "default" metadata
// asks for: the device the stream is to play on.
//
// WirePlumber 0.4 and PulseAudio clients of 0.3.65 keep a user's choice as target.node (a node
// id); WirePlumber 0.5 and pipewire-pulse 1.x as target.object (an object serial, or a node
// name), and still read target.node; the PulseAudio server of both writes both keys. "-1" in
// either means "follow the default device": the PulseAudio server writes it when a stream is
// moved to the default device, and the session manager marks so a stream that named its device
// itself (a node property, as `pw-play --target` sets) and got the default device: WirePlumber 0.4
// as it links the stream, 0.5 at some later rescan of the graph, which any new node sets off,
// ours included. That one moves nothing.
struct StreamTarget {
    enum class Kind {
        unset,         // the key was removed: the stream goes back to its own wish or the default
        followDefault, // "-1"
        nodeId,        // target.node's number
        serial,        // target.object's number
        name,          // target.object's text: a node.name (or object.path)
    };
    Kind kind = Kind::unset;
    std::uint64_t number = 0;
    std::string name;
};

StreamTarget streamTargetOf(std::string_view key, std::optional<std::string_view> value);

} // namespace sonwick::platform::pipewire
