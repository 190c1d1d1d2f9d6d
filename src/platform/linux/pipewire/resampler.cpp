#include "platform/linux/pipewire/resampler.h"

#include <new>
#include <utility>

#include <samplerate.h>

namespace sonwick::platform::pipewire {
namespace {

constexpr int kChannels = 2;

} // namespace

void Resampler::ConverterDeleter::operator()(SRC_STATE_tag* converter) const { src_delete(converter); }

std::unique_ptr<Resampler> Resampler::create(std::uint32_t outputRate)
{
    int error = 0;
    ConverterPtr converter(src_new(SRC_SINC_FASTEST, kChannels, &error));
    if (converter == nullptr)
        return nullptr;
    return std::unique_ptr<Resampler>(new (std::nothrow) Resampler(outputRate, std::move(converter)));
}

Resampler::Resampler(std::uint32_t outputRate, ConverterPtr converter)
    : outputRate_(outputRate), inputRate_(outputRate), converter_(std::move(converter))
{
}

void Resampler::setInputRate(std::uint32_t rate)
{
    if (rate == 0 || rate == inputRate_)
        return;
    inputRate_ = rate;
    src_reset(converter_.get());
}

std::uint32_t Resampler::convert(const float*& input, std::uint32_t& frames, float* output, std::uint32_t capacity)
{
    SRC_DATA data{};
    data.data_in = input;
    data.input_frames = static_cast<long>(frames);
    data.data_out = output;
    data.output_frames = static_cast<long>(capacity);
    data.src_ratio = static_cast<double>(outputRate_) / inputRate_;
    if (src_process(converter_.get(), &data) != 0) {
        // Only a ratio out of libsamplerate's range (over 256 either way) fails, which no graph
        // rate comes near: the frames are dropped rather than looped on.
        frames = 0;
        return 0;
    }
    input += data.input_frames_used * kChannels;
    frames -= static_cast<std::uint32_t>(data.input_frames_used);
    return static_cast<std::uint32_t>(data.output_frames_gen);
}

} // namespace sonwick::platform::pipewire
