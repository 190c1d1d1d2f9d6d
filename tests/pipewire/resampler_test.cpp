#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/pipewire/resampler.h"
#include "tone_analysis.h"

namespace sonwick::platform::pipewire {
namespace {

using test::amplitudeAt;

constexpr std::uint32_t kOutputRate = 48000;
constexpr double kLeftTone = 1000.0;
constexpr double kRightTone = 2500.0;

// A second of a different tone on each side, interleaved, at the given rate.
std::vector<float> twoTones(std::uint32_t rate, std::uint32_t frames)
{
    std::vector<float> samples(std::size_t{frames} * 2);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        const double t = static_cast<double>(frame) / rate;
        samples[2 * frame] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kLeftTone * t));
        samples[2 * frame + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * kRightTone * t));
    }
    return samples;
}

// Feeds frames in pieces of a quantum, with room for only capacity frames out at a time, as the
// capture does on the stack.
test::StereoSamples convertInQuanta(Resampler& resampler, const std::vector<float>& input, std::uint32_t quantum,
                                    std::uint32_t capacity)
{
    test::StereoSamples out;
    std::vector<float> converted(std::size_t{capacity} * 2);
    const auto totalFrames = static_cast<std::uint32_t>(input.size() / 2);
    for (std::uint32_t first = 0; first < totalFrames; first += quantum) {
        const float* next = input.data() + std::size_t{first} * 2;
        std::uint32_t left = std::min(quantum, totalFrames - first);
        for (;;) {
            const std::uint32_t before = left;
            const std::uint32_t made = resampler.convert(next, left, converted.data(), capacity);
            for (std::uint32_t frame = 0; frame < made; ++frame) {
                out.left.push_back(converted[2 * frame]);
                out.right.push_back(converted[2 * frame + 1]);
            }
            if (left == 0 && made < capacity)
                break;
            if (made == 0 && left == before) {
                ADD_FAILURE() << "the converter took nothing and gave nothing";
                return out;
            }
        }
    }
    return out;
}

struct RateCase {
    const char* name;
    std::uint32_t inputRate;
    std::uint32_t quantum;
    std::uint32_t capacity;
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class GraphRate : public ::testing::TestWithParam<RateCase> {};

// A second at the graph's rate is a second at 48 kHz, each tone at its pitch and level on its
// own side, nothing of one leaking into the other.
TEST_P(GraphRate, BecomesTheSameSecondAt48kHz)
{
    const RateCase& c = GetParam();
    std::unique_ptr<Resampler> resampler = Resampler::create(kOutputRate);
    ASSERT_NE(resampler, nullptr);
    resampler->setInputRate(c.inputRate);
    ASSERT_TRUE(resampler->converts());

    const test::StereoSamples out = convertInQuanta(*resampler, twoTones(c.inputRate, c.inputRate), c.quantum, c.capacity);
    // The converter keeps back a little for its filter, until more frames follow.
    EXPECT_LE(out.frames(), kOutputRate);
    EXPECT_GE(out.frames(), kOutputRate - kOutputRate / 100);

    // A window past the filter's start, a whole number of periods of both tones.
    const std::size_t first = kOutputRate / 10;
    const std::size_t count = kOutputRate / 2;
    ASSERT_GE(out.frames(), first + count);
    EXPECT_NEAR(amplitudeAt(out.left, first, count, kLeftTone), 0.5, 0.006);
    EXPECT_NEAR(amplitudeAt(out.right, first, count, kRightTone), 0.25, 0.003);
    EXPECT_LT(amplitudeAt(out.left, first, count, kRightTone), 0.001);
    EXPECT_LT(amplitudeAt(out.right, first, count, kLeftTone), 0.001);
    // Samples taken at the graph's rate and passed on as 48 kHz ones would put the tone here.
    const double unconverted = kLeftTone * kOutputRate / c.inputRate;
    EXPECT_LT(amplitudeAt(out.left, first, count, unconverted), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Table, GraphRate,
                         ::testing::Values(RateCase{"CdRateInQuantaOf1024", 44100, 1024, 512},
                                           RateCase{"CdRateInOddPiecesAndLittleRoom", 44100, 333, 7},
                                           RateCase{"DoubleRate", 96000, 2048, 512},
                                           RateCase{"DoubleCdRate", 88200, 256, 512},
                                           RateCase{"HalfCdRate", 22050, 128, 512},
                                           RateCase{"LowRateWithLittleRoom", 16000, 256, 100}),
                         [](const auto& param) { return std::string(param.param.name); });

// A graph that moves to another rate gets the new rate's ratio from its first quantum; what the
// converter held of the old rate is dropped rather than played at the wrong speed.
TEST(GraphRateChange, TakesTheNewRatioAtOnce)
{
    std::unique_ptr<Resampler> resampler = Resampler::create(kOutputRate);
    ASSERT_NE(resampler, nullptr);
    resampler->setInputRate(44100);
    convertInQuanta(*resampler, twoTones(44100, 44100), 1024, 512);

    resampler->setInputRate(96000);
    const test::StereoSamples out = convertInQuanta(*resampler, twoTones(96000, 96000), 1024, 512);
    EXPECT_LE(out.frames(), kOutputRate);
    EXPECT_GE(out.frames(), kOutputRate - kOutputRate / 100);
    EXPECT_NEAR(amplitudeAt(out.left, kOutputRate / 10, kOutputRate / 2, kLeftTone), 0.5, 0.006);

    resampler->setInputRate(kOutputRate);
    EXPECT_FALSE(resampler->converts());
}

} // namespace
} // namespace sonwick::platform::pipewire
