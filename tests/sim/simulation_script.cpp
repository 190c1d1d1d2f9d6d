/*
 * Parses the simulation script, a ';'-separated list of key=value items, into a SimulationScript,
 * changing only the fields an item names and leaving the rest at their defaults. readScript splits
 * the text and hands each item to readItem, which dispatches on the key to a reader for that kind
 * of value; every number goes through readNumber with a cap. The first item that fails stops the
 * parse with an error quoting it, and a final check rejects a repeated packet list with no delay.
 * Items apply in order, so a later key overrides an earlier one, while packets items append to the
 * list.
 */
#include "simulation_script.h"

#include <cerrno>
#include <cstdlib>

namespace sonwick::sim {
namespace {

// Example: "a,,b" gives "a", "", "b"; a trailing separator adds no empty part because the loop
// stops once the rest is empty, and an empty text gives no parts at all.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

// The whole text must be one number within maximum.
bool readNumber(std::string_view text, std::uint64_t maximum, std::uint64_t& value)
{
    // strtoull would skip leading spaces and accept a sign, turning "-1" into its largest value,
    // so those first characters are refused outright.
    const std::string copy(text);
    if (copy.empty() || copy.front() == '-' || copy.front() == '+' || copy.front() == ' ')
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" reads as 8; errno catches
    // overflow and the end check rejects trailing text such as "12ms".
    const unsigned long long parsed = std::strtoull(copy.c_str(), &end, 0);
    if (errno != 0 || end != copy.c_str() + copy.size() || parsed > maximum)
        return false;
    value = parsed;
    return true;
}

bool readResult(std::string_view text, HRESULT& result)
{
    std::uint64_t bits = 0;
    if (!readNumber(text, 0xffffffffu, bits))
        return false;
    // The 32-bit pattern is kept and reinterpreted, so 0x88890008 becomes a negative HRESULT, and
    // a decimal spelling of the same bits gives the same result.
    result = static_cast<HRESULT>(static_cast<std::uint32_t>(bits));
    return true;
}

bool readMilliseconds(std::string_view text, std::uint32_t& milliseconds)
{
    std::uint64_t value = 0;
    if (!readNumber(text, 600000, value))
        return false;
    milliseconds = static_cast<std::uint32_t>(value);
    return true;
}

bool readCompletion(std::string_view text, Completion& completion)
{
    if (text == "thread")
        completion = Completion::onThread;
    else if (text == "now")
        completion = Completion::beforeReturn;
    else if (text == "never")
        completion = Completion::never;
    else if (text == "late")
        completion = Completion::afterCallerGaveUp;
    else
        return false;
    return true;
}

bool readActivatedObject(std::string_view text, ActivatedObject& object)
{
    if (text == "client")
        object = ActivatedObject::audioClient;
    else if (text == "foreign")
        object = ActivatedObject::foreign;
    else if (text == "none")
        object = ActivatedObject::none;
    else
        return false;
    return true;
}

bool readFailure(std::string_view text, SimulationScript& script)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view name = text.substr(0, colon);
    ClientCall call{};
    if (name == "Initialize")
        call = ClientCall::initialize;
    else if (name == "SetEventHandle")
        call = ClientCall::setEventHandle;
    else if (name == "GetService")
        call = ClientCall::getService;
    else if (name == "Start")
        call = ClientCall::start;
    else
        return false;
    HRESULT result = 0;
    if (!readResult(text.substr(colon + 1), result))
        return false;
    script.failures[static_cast<std::size_t>(call)] = result;
    return true;
}

// One packet: <delay>@<frames>, with a trailing 's' for a silent one. A packet of no frames
// would never be announced by GetNextPacketSize and would block every packet behind it.
bool readPacket(std::string_view text, ScriptedPacket& packet)
{
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos)
        return false;
    std::string_view frames = text.substr(at + 1);
    // Example: "20@480s" gives a 20 ms delay, 480 frames and silent; "20@s" strips the flag and
    // leaves an empty count, which readNumber rejects.
    packet.silent = !frames.empty() && frames.back() == 's';
    if (packet.silent)
        frames.remove_suffix(1);
    std::uint64_t count = 0;
    if (!readMilliseconds(text.substr(0, at), packet.delayMs) || !readNumber(frames, 48000, count) || count == 0)
        return false;
    packet.frames = static_cast<std::uint32_t>(count);
    return true;
}

bool readPackets(std::string_view text, std::vector<ScriptedPacket>& packets)
{
    // An empty value adds no packets and still succeeds, while an empty part between commas fails;
    // packets read before a failing part stay in the list.
    for (const std::string_view item : split(text, ',')) {
        ScriptedPacket packet;
        if (!readPacket(item, packet))
            return false;
        packets.push_back(packet);
    }
    return true;
}

bool readItem(std::string_view key, std::string_view value, SimulationScript& script)
{
    if (key == "activation")
        return readCompletion(value, script.completion);
    if (key == "delay")
        return readMilliseconds(value, script.completionDelayMs);
    if (key == "refuse") {
        HRESULT result = 0;
        if (!readResult(value, result))
            return false;
        script.refusal = result;
        return true;
    }
    if (key == "result")
        return readResult(value, script.activationResult);
    if (key == "operation") {
        HRESULT result = 0;
        if (!readResult(value, result))
            return false;
        script.operationFailure = result;
        return true;
    }
    if (key == "object")
        return readActivatedObject(value, script.activated);
    if (key == "fail")
        return readFailure(value, script);
    if (key == "service") {
        script.serviceWithoutCaptureClient = value == "none";
        return script.serviceWithoutCaptureClient;
    }
    if (key == "packets")
        return readPackets(value, script.packets);
    if (key == "repeat") {
        script.repeatPackets = value == "yes";
        return script.repeatPackets || value == "no";
    }
    if (key == "record") {
        script.recordPath = std::string(value);
        // An empty path is refused because writeRecord treats an empty recordPath as no record at
        // all.
        return !value.empty();
    }
    return false;
}

// A repeated list that takes no time would deliver without end and never let the loop rest.
bool repeatTakesTime(const SimulationScript& script)
{
    // With repeat on, an empty packet list is refused as well, since no packet in it has a delay.
    if (!script.repeatPackets)
        return true;
    for (const ScriptedPacket& packet : script.packets) {
        if (packet.delayMs > 0)
            return true;
    }
    return false;
}

} // namespace

bool readScript(std::string_view text, SimulationScript& script, std::string& error)
{
    // Empty items are skipped, so doubled or trailing ';' separators are accepted.
    for (const std::string_view item : split(text, ';')) {
        if (item.empty())
            continue;
        const std::size_t equals = item.find('=');
        // An item without '=' fails; only the first '=' splits it, so a value such as a record
        // path may itself contain '='.
        const bool read = equals != std::string_view::npos &&
                          readItem(item.substr(0, equals), item.substr(equals + 1), script);
        if (!read) {
            error = "cannot read \"" + std::string(item) + "\"";
            return false;
        }
    }
    if (!repeatTakesTime(script)) {
        error = "a repeated packet list needs a delay";
        return false;
    }
    return true;
}

} // namespace sonwick::sim
