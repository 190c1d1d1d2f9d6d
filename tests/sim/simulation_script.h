#pragma once
// What the simulated audio service is to do, read from the environment of the test executable.
//
// The script is a list of key=value items separated by ';':
//   activation=thread|now|never|late   how the activation completes (default thread): on a
//                                      thread of the service after `delay` ms, before the
//                                      request returns, never, or on a thread of the service
//                                      `delay` ms after the caller has given up waiting and
//                                      released the operation
//   delay=<ms>                         the delay of a completion on a thread (default 20)
//   refuse=<hr>                        the activation request itself fails with hr
//   result=<hr>                        the activation's result code (default 0)
//   operation=<hr>                     GetActivateResult itself fails with hr
//   object=client|foreign|none         what the activation hands back (default client): an
//                                      audio client, an object that is no audio client, nothing
//   fail=<call>:<hr>                   the audio client's Initialize, SetEventHandle,
//                                      GetService or Start fails with hr (may be repeated)
//   service=none                       GetService succeeds without handing out a capture client
//   packets=<ms>@<frames>[s],...       packets delivered after Start, each <ms> after the one
//                                      before; 's' flags a packet silent
//   repeat=yes                         the packet list starts again when it ends
//   record=<path>                      where the record of calls is written when the process ends
// Result codes are C numbers: 0x88890008, 2147500037.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace sonwick::sim {

enum class Completion { onThread, beforeReturn, never, afterCallerGaveUp };
enum class ActivatedObject { audioClient, foreign, none };
enum class ClientCall { initialize, setEventHandle, getService, start };
constexpr std::size_t kClientCallCount = 4;

struct ScriptedPacket {
    std::uint32_t delayMs = 0;
    std::uint32_t frames = 0;
    bool silent = false;
};

struct SimulationScript {
    Completion completion = Completion::onThread;
    std::uint32_t completionDelayMs = 20;
    std::optional<HRESULT> refusal;
    HRESULT activationResult = 0;
    std::optional<HRESULT> operationFailure;
    ActivatedObject activated = ActivatedObject::audioClient;
    std::array<std::optional<HRESULT>, kClientCallCount> failures;
    bool serviceWithoutCaptureClient = false;
    std::vector<ScriptedPacket> packets;
    bool repeatPackets = false;
    std::string recordPath;

    std::optional<HRESULT> failureOf(ClientCall call) const { return failures[static_cast<std::size_t>(call)]; }
};

// Reads a script; on a malformed one returns false with a description in error.
bool readScript(std::string_view text, SimulationScript& script, std::string& error);

} // namespace sonwick::sim
