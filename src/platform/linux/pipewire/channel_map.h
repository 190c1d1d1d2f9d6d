#pragma once
#include <string_view>

namespace sonwick::platform::pipewire {

// Whether sound played on a stream's channel (PipeWire's audio.channel name) is heard on the
// given channel of ours, FL or FR.
bool channelFeeds(std::string_view played, std::string_view captured);

} // namespace sonwick::platform::pipewire
