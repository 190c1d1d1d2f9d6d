/*
 * Works out, from plain values, how the graph linker treats a playback stream whose target the
 * session manager's metadata changes. names matches a target against device identities, and
 * moveEffectOn and handlingOf choose what a move needs. The note functions record the outcome in a
 * StreamSetUp, which isMoving, keepsLinks, mayLinkNow and mayLinkAt read against the time given.
 * defaultDeviceName reads the default device's name with a small JSON reader.
 */
#include "platform/linux/pipewire/stream_move.h"

#include <algorithm>

namespace sonwick::platform::pipewire {
namespace {

bool names(const StreamTarget& target, const DeviceIdentity& device, std::string_view defaultDevice)
{
    switch (target.kind) {
    case StreamTarget::Kind::unset:
        return false;
    case StreamTarget::Kind::followDefault:
        // An unknown default, given as an empty string, names no device, not even one with an
        // empty name.
        return !defaultDevice.empty() && device.name == defaultDevice;
    case StreamTarget::Kind::nodeId:
        return target.number == device.id;
    case StreamTarget::Kind::serial:
        // A serial of 0 means unknown and so never matches, even for a target numbered 0.
        return device.serial != 0 && target.number == device.serial;
    case StreamTarget::Kind::name:
        return target.name == device.name || (!device.path.empty() && target.name == device.path);
    }
    return false;
}

constexpr bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view skipSpace(std::string_view text)
{
    while (!text.empty() && isJsonSpace(text.front()))
        text.remove_prefix(1);
    return text;
}

// Reads the JSON string at the start of text into out and moves text past it; the escapes that
// a device name may hold (\" and \\, \/) are undone, any other makes it fail.
bool takeString(std::string_view& text, std::string& out)
{
    if (!text.starts_with('"'))
        return false;
    out.clear();
    for (std::size_t at = 1; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            // Only a closing quote moves text; on failure text stays where it was. The input
            // "a\"b" gives a"b.
            text.remove_prefix(at + 1);
            return true;
        }
        if (c == '\\') {
            if (++at == text.size() || (text[at] != '"' && text[at] != '\\' && text[at] != '/'))
                return false;
        }
        out.push_back(text[at]);
    }
    return false;
}

} // namespace

bool movesStream(const StreamTarget& target, std::span<const DeviceIdentity> playsOn, std::string_view defaultDevice)
{
    // An empty playsOn gives true, and so does an unset target, which names nothing.
    return std::none_of(playsOn.begin(), playsOn.end(),
                        [&](const DeviceIdentity& device) { return names(target, device, defaultDevice); });
}

MoveEffect moveEffectOn(const PortLayout& streamPorts, const std::optional<PortLayout>& devicePorts,
                        bool streamKeepsItsLayout)
{
    if (streamKeepsItsLayout)
        return MoveEffect::keepsPorts;
    return devicePorts && !devicePorts->empty() && *devicePorts == streamPorts ? MoveEffect::keepsPorts
                                                                               : MoveEffect::replacesPorts;
}

bool followsDefaultDevice(const StreamTarget& metadataTarget, const StreamTarget& ownTarget)
{
    const StreamTarget& target = metadataTarget.kind != StreamTarget::Kind::unset ? metadataTarget : ownTarget;
    return target.kind == StreamTarget::Kind::unset || target.kind == StreamTarget::Kind::followDefault;
}

std::optional<std::uint32_t> deviceNamedBy(const StreamTarget& target, std::span<const DeviceIdentity> devices,
                                           std::string_view defaultDevice)
{
    // The first device in span order that the target names wins.
    const auto named = std::find_if(devices.begin(), devices.end(),
                                    [&](const DeviceIdentity& device) { return names(target, device, defaultDevice); });
    if (named == devices.end())
        return std::nullopt;
    return named->id;
}

MoveHandling handlingOf(MoveEffect effect, bool daemonKeepsLinksOnReplacedPorts)
{
    if (daemonKeepsLinksOnReplacedPorts)
        return MoveHandling::keepLinksUntilMoved;
    return effect == MoveEffect::keepsPorts ? MoveHandling::keepLinks : MoveHandling::takeLinksAwayUntilMoved;
}

void noteMoveAnnounced(StreamSetUp& stream, MoveHandling handling, StreamSetUp::Clock::time_point now)
{
    const bool moving = stream.movingUntil.has_value();
    // Only a move still recorded as in progress carries its unlinked state into this one.
    const bool unlinkedNow = moving && stream.unlinkedForMove;
    if (handling != MoveHandling::keepLinksUntilMoved)
        stream.errorClearableUntil = now + kMoveGrace;
    if (handling == MoveHandling::keepLinks && !unlinkedNow)
        return;
    stream.unlinkedForMove = unlinkedNow || handling == MoveHandling::takeLinksAwayUntilMoved;
    stream.movingUntil = now + (stream.unlinkedForMove ? kUnlinkedMoveGrace : kMoveGrace);
    // A stream already stopped counts as stopped, so its next start ends the move. For example,
    // takeLinksAwayUntilMoved at t gives movingUntil t+250 ms; a keepLinks write of the second key
    // at t+100 ms finds the stream unlinked and moves the end to t+350 ms.
    stream.stoppedSinceMove = (moving && stream.stoppedSinceMove) || !stream.running;
}

bool noteRunning(StreamSetUp& stream, bool running)
{
    if (!running && stream.movingUntil)
        stream.stoppedSinceMove = true;
    if (running && stream.movingUntil && stream.stoppedSinceMove)
        stream.movingUntil.reset();
    const bool changed = running != stream.running;
    stream.running = running;
    return changed;
}

bool isMoving(const StreamSetUp& stream, StreamSetUp::Clock::time_point now)
{
    // At movingUntil itself the stream is no longer moving.
    return stream.movingUntil && *stream.movingUntil > now;
}

bool clearsErrorNow(StreamSetUp& stream, StreamSetUp::Clock::time_point now)
{
    if (!stream.errorClearableUntil || now >= *stream.errorClearableUntil)
        return false;
    // Only one clearing per window: a second error inside it returns false.
    stream.errorClearableUntil.reset();
    return true;
}

bool keepsLinks(const StreamSetUp& stream, StreamSetUp::Clock::time_point now)
{
    return !(stream.unlinkedForMove && isMoving(stream, now));
}

bool mayLinkNow(const StreamSetUp& stream, bool linkedToDevice, StreamSetUp::Clock::time_point now)
{
    if (!stream.described || !stream.running || isMoving(stream, now))
        return false;
    // A stream unlinked for a move that is back on its device's ports skips the quiet time.
    if (stream.unlinkedForMove && linkedToDevice)
        return true;
    const std::optional<StreamSetUp::Clock::time_point> at = mayLinkAt(stream);
    // For example, changedAt t with no move gives t+50 ms, so this is false at t+30 ms and true at
    // t+50 ms.
    return !at || now >= *at;
}

std::optional<StreamSetUp::Clock::time_point> mayLinkAt(const StreamSetUp& stream)
{
    std::optional<StreamSetUp::Clock::time_point> at;
    if (stream.changedAt)
        at = *stream.changedAt + kQuietTime;
    // This takes the later of the two bounds, so changedAt t with movingUntil t+250 ms gives t+250
    // ms.
    if (stream.movingUntil && (!at || *stream.movingUntil > *at))
        at = stream.movingUntil;
    return at;
}

// The session manager writes a flat object of string members; "name" is the one read.
std::string defaultDeviceName(std::string_view json)
{
    std::string_view text = skipSpace(json);
    if (!text.starts_with('{'))
        return {};
    text = skipSpace(text.substr(1));
    std::string key;
    std::string value;
    // The loop ends when no key string follows, as at a closing brace, so an object without a
    // "name" member gives an empty string.
    while (takeString(text, key)) {
        text = skipSpace(text);
        if (!text.starts_with(':'))
            return {};
        text = skipSpace(text.substr(1));
        // Only string values are read; a number, nested object or array makes the whole result
        // empty.
        if (!takeString(text, value))
            return {};
        if (key == "name")
            return value;
        text = skipSpace(text);
        if (!text.starts_with(','))
            return {};
        text = skipSpace(text.substr(1));
    }
    return {};
}

} // namespace sonwick::platform::pipewire
