#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/pipewire/channel_map.h"

namespace sonwick::platform::pipewire {
namespace {

std::uint32_t bits(std::initializer_list<std::string_view> channels)
{
    std::uint32_t mask = 0;
    for (const std::string_view channel : channels) {
        for (std::uint32_t index = 0; index < kCaptureChannelCount; ++index)
            mask |= kCaptureChannels[index] == channel ? 1u << index : 0u;
    }
    return mask;
}

struct RouteCase {
    const char* played;
    std::uint32_t captured;
};

void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.played; }

class PortRoute : public ::testing::TestWithParam<RouteCase> {};

// Which of our input ports a stream's port of each channel is linked to.
TEST_P(PortRoute, GoesToTheNearestCaptureChannel)
{
    EXPECT_EQ(captureChannelsFor(GetParam().played), GetParam().captured);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortRoute,
    ::testing::Values(RouteCase{"FL", bits({"FL"})}, RouteCase{"FR", bits({"FR"})}, RouteCase{"FC", bits({"FC"})},
                      RouteCase{"RL", bits({"RL"})}, RouteCase{"SR", bits({"SR"})}, RouteCase{"MONO", bits({"FC"})},
                      RouteCase{"RC", bits({"RL", "RR"})}, RouteCase{"FLC", bits({"FL"})},
                      RouteCase{"TFR", bits({"FR"})}, RouteCase{"LFE", 0}, RouteCase{"AUX0", bits({"FL"})},
                      RouteCase{"AUX1", bits({"FR"})}, RouteCase{"AUX2", 0}, RouteCase{"AUX", 0},
                      RouteCase{"AUX1x", 0}, RouteCase{"", 0}, RouteCase{"XYZ", 0}),
    [](const auto& param) {
        const std::string name = param.param.played;
        return name.empty() ? std::string("Empty") : name;
    });

using Layout = std::vector<std::string>;

// What our capture gives for one frame of a stream's ports: each port that is linked adds its
// sample to the capture channels it feeds, and the capture node's frame is folded to stereo.
struct Stereo {
    float left = 0;
    float right = 0;
};

Stereo captureOf(const Layout& streamLayout, const Layout& ports, const std::vector<float>& samples,
                 MonoDownmix downmix = MonoDownmix::average)
{
    float frame[kCaptureChannelCount] = {};
    for (std::size_t port = 0; port < ports.size(); ++port) {
        if (!isOwnChannelPort(streamLayout, ports, ports[port]))
            continue;
        const std::uint32_t fed = captureChannelsFor(ports[port], streamLayout, downmix);
        for (std::uint32_t channel = 0; channel < kCaptureChannelCount; ++channel)
            frame[channel] += (fed & (1u << channel)) != 0 ? samples[port] : 0.0f;
    }
    // The capture's fold, frame by frame.
    Stereo stereo;
    for (std::uint32_t channel = 0; channel < kCaptureChannelCount; ++channel) {
        stereo.left += kFoldGains[channel].left * frame[channel];
        stereo.right += kFoldGains[channel].right * frame[channel];
    }
    return stereo;
}

const Layout kStereo = {"FL", "FR"};
const Layout kSurround51 = {"FL", "FR", "FC", "LFE", "RL", "RR"};
const Layout kMono = {"MONO"};
constexpr float kHalfPower = 0.70710678f;

// A stereo frame (L, R) as a stream's ports carry it on each device: PipeWire's own mix, the
// up-mix of a stereo stream onto 5.1 putting made-up sound in the centre, LFE and rear.
TEST(StreamOnAnyDevice, StereoStreamIsCapturedAsOnAStereoDevice)
{
    const float left = 0.5f;
    const float right = -0.25f;
    const Stereo onStereo = captureOf(kStereo, kStereo, {left, right});
    EXPECT_EQ(onStereo.left, left);
    EXPECT_EQ(onStereo.right, right);

    const float centre = 0.35f * (left + right);
    const float rear = kHalfPower * (left - right);
    const Stereo onSurround = captureOf(kStereo, kSurround51, {left, right, centre, 0.1f, rear, -rear});
    EXPECT_EQ(onSurround.left, left);
    EXPECT_EQ(onSurround.right, right);
}

// A mono device carries a stereo stream as the average of its sides (PipeWire from 0.3.66) or
// as their sum at -3 dB (up to 0.3.65): either way a tone that is the same on both sides comes
// back at its own level, and sides that differ come back as their average.
TEST(StreamOnAnyDevice, StereoStreamFoldedToMonoKeepsItsLevel)
{
    const float tone = 0.5f;
    const Stereo averaged = captureOf(kStereo, kMono, {(tone + tone) / 2}, MonoDownmix::average);
    const Stereo summed = captureOf(kStereo, kMono, {kHalfPower * (tone + tone)}, MonoDownmix::sumAtMinus3dB);
    for (const Stereo& heard : {averaged, summed}) {
        EXPECT_NEAR(heard.left, tone, 1e-6);
        EXPECT_NEAR(heard.right, tone, 1e-6);
    }
    const Stereo apart = captureOf(kStereo, kMono, {(0.5f + 0.1f) / 2}, MonoDownmix::average);
    EXPECT_NEAR(apart.left, 0.3f, 1e-6);
    EXPECT_NEAR(apart.right, 0.3f, 1e-6);
}

// A mono stream is heard at -3 dB on each side, whether the device took it on a mono port or
// spread it over its front pair at -3 dB.
TEST(StreamOnAnyDevice, MonoStreamIsHeardAlikeOnEveryDevice)
{
    const float tone = 0.5f;
    const Stereo onMono = captureOf({"MONO"}, kMono, {tone}, MonoDownmix::average);
    const Stereo onStereo = captureOf({"MONO"}, kStereo, {kHalfPower * tone, kHalfPower * tone});
    const Stereo onSurround = captureOf({"MONO"}, kSurround51, {0, 0, tone, 0, 0, 0});
    for (const Stereo& heard : {onMono, onStereo, onSurround}) {
        EXPECT_NEAR(heard.left, kHalfPower * tone, 1e-6);
        EXPECT_NEAR(heard.right, kHalfPower * tone, 1e-6);
    }
}

// Every channel of a 5.1 stream on a 5.1 device reaches its side, but the low-frequency one.
TEST(StreamOnAnyDevice, SurroundStreamIsFoldedDown)
{
    const Stereo heard = captureOf(kSurround51, kSurround51, {1.0f, 0, 0, 0, 0, 0});
    EXPECT_EQ(heard.left, 1.0f);
    EXPECT_EQ(heard.right, 0.0f);
    const Stereo centre = captureOf(kSurround51, kSurround51, {0, 0, 1.0f, 0, 0, 0});
    EXPECT_NEAR(centre.left, kHalfPower, 1e-6);
    EXPECT_NEAR(centre.right, kHalfPower, 1e-6);
    const Stereo rear = captureOf(kSurround51, kSurround51, {0, 0, 0, 0, 0, 1.0f});
    EXPECT_EQ(rear.left, 0.0f);
    EXPECT_NEAR(rear.right, kHalfPower, 1e-6);
    const Stereo lowFrequency = captureOf(kSurround51, kSurround51, {0, 0, 0, 1.0f, 0, 0});
    EXPECT_EQ(lowFrequency.left, 0.0f);
    EXPECT_EQ(lowFrequency.right, 0.0f);
}

struct PortChoiceCase {
    const char* name;
    Layout stream;
    Layout ports;
    Layout linked;
};

void PrintTo(const PortChoiceCase& c, std::ostream* out) { *out << c.name; }

class PortChoice : public ::testing::TestWithParam<PortChoiceCase> {};

TEST_P(PortChoice, LinksTheStreamsOwnChannelsWhereItHasThemAll)
{
    Layout linked;
    for (const std::string& port : GetParam().ports) {
        if (isOwnChannelPort(GetParam().stream, GetParam().ports, port))
            linked.push_back(port);
    }
    EXPECT_EQ(linked, GetParam().linked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortChoice,
    ::testing::Values(PortChoiceCase{"StereoOnStereo", kStereo, kStereo, kStereo},
                      PortChoiceCase{"StereoOnSurround", kStereo, kSurround51, kStereo},
                      PortChoiceCase{"StereoOnMono", kStereo, kMono, kMono},
                      PortChoiceCase{"SurroundOnStereo", kSurround51, kStereo, kStereo},
                      PortChoiceCase{"CentreOnSurround", {"FC"}, kSurround51, {"FC"}},
                      PortChoiceCase{"CentreOnStereo", {"FC"}, kStereo, kStereo},
                      PortChoiceCase{"UnknownLayout", {}, kSurround51, kSurround51},
                      PortChoiceCase{"StereoOnAuxiliary", kStereo, {"AUX0", "AUX1"}, {"AUX0", "AUX1"}}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace sonwick::platform::pipewire
