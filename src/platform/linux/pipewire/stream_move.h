#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/pipewire/version_differences.h"

namespace sonwick::platform::pipewire {

// A device (or any node) that a stream plays into, by each of the names a target may give it.
struct DeviceIdentity {
    std::uint32_t id = 0;
    std::uint64_t serial = 0; // object.serial; 0 when unknown
    std::string name;         // node.name
    std::string path;         // object.path
};

// Whether a stream's new target in the "default" metadata moves it: every target does, but one
// that names a device the stream plays on now, or "follow the default" for a stream that plays
// on the default device. A stream that plays nowhere yet, and a target that was taken away, are
// taken as moving: what the session manager makes of them cannot be told from here.
bool movesStream(const StreamTarget& target, std::span<const DeviceIdentity> playsOn, std::string_view defaultDevice);

// The channels of a node's ports on one side, in the order of their index: a stream's output
// ports, a device's input ports.
using PortLayout = std::vector<std::string>;

// What a move does to a playback stream's ports. The session manager gives the ports of a stream
// that it links to a device the layout of that device's ports, and sets them again only when the
// two differ (WirePlumber 0.4 and 0.5 alike compare the formats, in which nothing but the
// channels can differ: rate and sample format are the graph's). So a move between devices of one
// layout keeps the stream's ports as they are, and the links on them; a move to a device of
// another layout suspends the stream and replaces them. A stream that keeps its own layout
// wherever it plays (stream.dont-remix) keeps its ports. A device whose ports are not known, or
// none at all, is taken to replace them: what the session manager makes of it cannot be told.
enum class MoveEffect { keepsPorts, replacesPorts };
MoveEffect moveEffectOn(const PortLayout& streamPorts, const std::optional<PortLayout>& devicePorts,
                        bool streamKeepsItsLayout);

// Whether a stream goes with the default device when that changes: unless the target it has in
// the "default" metadata, or else the one it set itself (the node's target.object, as
// `pw-play --target` sets it), names a device, where the session manager keeps it.
bool followsDefaultDevice(const StreamTarget& metadataTarget, const StreamTarget& ownTarget);

// The device that a target names, among those known: the default device for "follow the
// default"; none for a target taken away, or one that names no device known.
std::optional<std::uint32_t> deviceNamedBy(const StreamTarget& target, std::span<const DeviceIdentity> devices,
                                           std::string_view defaultDevice);

// What is done about a stream whose move is announced.
enum class MoveHandling {
    // Its links stay, and it gets no new ones until it has moved: it stopped and runs again, or
    // a grace longer than the session manager takes has passed.
    keepLinksUntilMoved,
    // Nothing: its ports stay as they are, and the links on them work on the new device.
    keepLinks,
    // Its links go now, before the session manager suspends it; new ones are made the moment it
    // has moved and runs on its new ports, linked to its new device.
    takeLinksAwayUntilMoved,
};

// With a daemon that keeps our links on ports that a move replaces (keepsLinksOnPortsAMoveReplaces),
// links stay and wait as they always did: a link made while the session manager works on a
// stream can crash that daemon. Elsewhere only a move that replaces the ports needs anything.
MoveHandling handlingOf(MoveEffect effect, bool daemonKeepsLinksOnReplacedPorts);

// Where a playback stream stands in the session manager's set-up, as the graph linker follows it.
struct StreamSetUp {
    using Clock = std::chrono::steady_clock;
    bool described = false; // its node's first info has come
    bool running = false;
    // When its state, ports, format or device links last changed; none when they have not since
    // the graph was first listed.
    std::optional<Clock::time_point> changedAt;
    // After an announced move, until when it gets no new links unless it stops and runs again.
    std::optional<Clock::time_point> movingUntil;
    bool stoppedSinceMove = false;
    // Our links were taken away for its move, and it has not been linked again since.
    bool unlinkedForMove = false;
    // Until when an error that the stream ends in is cleared by suspending it (clearsErrorNow).
    std::optional<Clock::time_point> errorClearableUntil;
};

// How long a stream whose move was announced is taken to be moving when it is not seen to stop
// and run again: longer than the session manager takes to act. Where our links stay, as long as
// that can be under load; where they went, long enough for the session manager to stop the
// stream, whose start then ends the move, but short, since a move that it lets go unheeded (as
// WirePlumber 0.5 now and then does) leaves the capture without the stream meanwhile. Should the
// session manager act later than that, with our links back, the error that may follow is
// cleared all the same (clearsErrorNow).
inline constexpr std::chrono::milliseconds kMoveGrace{1000};
inline constexpr std::chrono::milliseconds kUnlinkedMoveGrace{250};

// A move of the stream announced at the time given, to be handled as given. A stream whose links
// went for a move being made stays without them: every write of a move (the PulseAudio server
// writes two keys) is part of it, and the grace starts again.
void noteMoveAnnounced(StreamSetUp& stream, MoveHandling handling, StreamSetUp::Clock::time_point now);
// Its state; whether it changed. Stopping and running again ends a move.
bool noteRunning(StreamSetUp& stream, bool running);
bool isMoving(const StreamSetUp& stream, StreamSetUp::Clock::time_point now);

// Whether a stream that has just ended in an error is to be suspended, once a move: a 1.x daemon
// that negotiates our link on a port that the move replaces (keepsLinksOnPortsAMoveReplaces)
// leaves the stream in an error ("error changing node state: Invalid argument"), and our links
// cannot always be gone before it: the session manager keeps the metadata that announces a move
// and hears of it first, and it suspends the stream at once. Suspending the stream again clears
// the error, and the daemon starts it on its new device, where the session manager has linked
// it. An error outside a move, or a second one in the same move, is the stream's own.
bool clearsErrorNow(StreamSetUp& stream, StreamSetUp::Clock::time_point now);
// Whether the links that it has are kept while it may not get new ones.
bool keepsLinks(const StreamSetUp& stream, StreamSetUp::Clock::time_point now);

// How long a stream must have been left alone before new links are made to it: the session
// manager sets a stream up in several steps, and a link made between two of them can crash the
// daemon (PipeWire 0.3) or leave the stream stopped for good.
inline constexpr std::chrono::milliseconds kQuietTime{50};

// Whether new links may be made to the stream now: once it runs, has been left alone for the
// quiet time and is not being moved. A stream that was running when the graph was first listed,
// and has not changed since, was set up before we came and waits for nothing; nor does one whose
// links went for a move once it has moved and every port of it is linked to its new device
// (linkedToDevice): the session manager is done with it.
bool mayLinkNow(const StreamSetUp& stream, bool linkedToDevice, StreamSetUp::Clock::time_point now);
// When a stream that may not be linked now may be, if nothing changes meanwhile; none when only
// a change (its start) can tell.
std::optional<StreamSetUp::Clock::time_point> mayLinkAt(const StreamSetUp& stream);

// The device's name in the value of "default.audio.sink": { "name": "alsa_output.pci-0000..." }.
// Empty when the value does not hold one.
std::string defaultDeviceName(std::string_view json);

} // namespace sonwick::platform::pipewire
