#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/linux/pipewire/channel_map.h"

namespace sonwick::platform::pipewire {
namespace {

struct ChannelCase {
    const char* played;
    bool left;
    bool right;
};

void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.played; }

class ChannelMap : public ::testing::TestWithParam<ChannelCase> {};

// Where each channel of a playback stream is heard in our stereo capture.
TEST_P(ChannelMap, PutsEachPlayedChannelOnItsSide)
{
    EXPECT_EQ(channelFeeds(GetParam().played, "FL"), GetParam().left);
    EXPECT_EQ(channelFeeds(GetParam().played, "FR"), GetParam().right);
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelMap,
                         ::testing::Values(ChannelCase{"FL", true, false}, ChannelCase{"FR", false, true},
                                           ChannelCase{"MONO", true, true}, ChannelCase{"FC", true, true},
                                           ChannelCase{"RL", true, false}, ChannelCase{"SR", false, true},
                                           ChannelCase{"LFE", false, false}, ChannelCase{"AUX0", false, false}),
                         [](const auto& param) { return std::string(param.param.played); });

} // namespace
} // namespace sonwick::platform::pipewire
