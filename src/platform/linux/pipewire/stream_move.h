#pragma once
#include <cstdint>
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

// The device's name in the value of "default.audio.sink": { "name": "alsa_output.pci-0000..." }.
// Empty when the value does not hold one.
std::string defaultDeviceName(std::string_view json);

} // namespace sonwick::platform::pipewire
