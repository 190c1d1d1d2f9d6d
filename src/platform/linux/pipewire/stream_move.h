#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
};

// How long a stream must have been left alone before new links are made to it: the session
// manager sets a stream up in several steps, and a link made between two of them can crash the
// daemon (PipeWire 0.3) or leave the stream stopped for good.
inline constexpr std::chrono::milliseconds kQuietTime{50};

// Whether new links may be made to the stream now: once it runs, has been left alone for the
// quiet time and is not being moved. A stream that was running when the graph was first listed,
// and has not changed since, was set up before we came and waits for nothing.
bool mayLinkNow(const StreamSetUp& stream, StreamSetUp::Clock::time_point now);
// When a stream that may not be linked now may be, if nothing changes meanwhile; none when only
// a change (its start) can tell.
std::optional<StreamSetUp::Clock::time_point> mayLinkAt(const StreamSetUp& stream);

// The device's name in the value of "default.audio.sink": { "name": "alsa_output.pci-0000..." }.
// Empty when the value does not hold one.
std::string defaultDeviceName(std::string_view json);

} // namespace sonwick::platform::pipewire
