#pragma once
// Whether the layer may call libpipewire and libdbus-1. A build linked against them always may.
// The portable build loads them when first asked (loaded_library.h says how): a machine
// without libpipewire has no PipeWire to capture from, which the activation reports as it
// reports a daemon that is not there; one without libdbus-1 has no RealtimeKit to ask.
namespace sonwick::platform {

bool pipewireLibraryPresent();
bool dbusLibraryPresent();

} // namespace sonwick::platform
