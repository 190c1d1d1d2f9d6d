/*
 * Turns version strings and metadata values into what the layer's version rules compare.
 * parsePipeWireVersion reads three dotted numbers, and each threshold function compares versions
 * field by field through the defaulted <=>. streamTargetOf classifies a metadata target by its
 * text and its key.
 */
#include "platform/linux/pipewire/version_differences.h"

#include <charconv>

namespace sonwick::platform::pipewire {
namespace {

// Reads a decimal number at the start of text, and moves text past it.
std::optional<std::uint64_t> takeNumber(std::string_view& text)
{
    std::uint64_t number = 0;
    // from_chars takes no sign or leading space, and it fails on empty text or on a value beyond
    // 64 bits, which gives no number.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{})
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return number;
}

std::optional<std::uint64_t> wholeNumber(std::string_view text)
{
    const std::optional<std::uint64_t> number = takeNumber(text);
    // Any text after the digits rejects the value, so "12a" gives none.
    return number && text.empty() ? number : std::nullopt;
}

} // namespace

std::optional<PipeWireVersion> parsePipeWireVersion(std::string_view text)
{
    unsigned parts[3] = {};
    for (unsigned& part : parts) {
        if (&part != parts) {
            if (!text.starts_with('.'))
                return std::nullopt;
            text.remove_prefix(1);
        }
        const std::optional<std::uint64_t> number = takeNumber(text);
        // Parts above 0xFFFF are refused. "1.4" fails for want of a third part, while "1.4.2-1"
        // gives 1.4.2.
        if (!number || *number > 0xFFFF)
            return std::nullopt;
        part = static_cast<unsigned>(*number);
    }
    return PipeWireVersion{parts[0], parts[1], parts[2]};
}

const char* realTimeClientConfig(PipeWireVersion library)
{
    return library >= PipeWireVersion{1, 3, 81} ? "client.conf" : "client-rt.conf";
}

bool capturesOnWaitingThread(PipeWireVersion library, PipeWireVersion daemon)
{
    constexpr PipeWireVersion asynchronousNodes{1, 1, 81};
    return library >= asynchronousNodes && daemon >= asynchronousNodes;
}

bool takesThreadLoopLockToEnter(PipeWireVersion library) { return library < PipeWireVersion{1, 5, 81}; }

bool keepsLinksOnPortsAMoveReplaces(PipeWireVersion daemon) { return daemon < PipeWireVersion{1, 0, 0}; }

MonoDownmix monoDownmixOf(PipeWireVersion converter)
{
    return converter >= PipeWireVersion{0, 3, 66} ? MonoDownmix::average : MonoDownmix::sumAtMinus3dB;
}

StreamTarget streamTargetOf(std::string_view key, std::optional<std::string_view> value)
{
    StreamTarget target;
    // An absent or empty value means the key was removed, which gives unset.
    if (!value || value->empty())
        return target;
    // "-1" is checked before the number parse, which takes no sign.
    if (*value == "-1") {
        target.kind = StreamTarget::Kind::followDefault;
    } else if (const std::optional<std::uint64_t> number = wholeNumber(*value)) {
        // Only target.node's number is a node id; a number under any other key is taken as a
        // serial.
        target.kind = key == "target.node" ? StreamTarget::Kind::nodeId : StreamTarget::Kind::serial;
        target.number = *number;
    } else {
        target.kind = StreamTarget::Kind::name;
        target.name = *value;
    }
    return target;
}

} // namespace sonwick::platform::pipewire
