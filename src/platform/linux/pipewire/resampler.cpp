/*
 * Wraps one libsoxr converter for interleaved stereo float. setInputRate rebuilds it whenever the
 * input rate changes, and convert feeds it, consuming what it can and reporting the rest back
 * through its reference arguments.
 */
#include "platform/linux/pipewire/resampler.h"

#include <new>

#include <soxr.h>

namespace sonwick::platform::pipewire {
namespace {

constexpr unsigned kChannels = 2;

} // namespace

void Resampler::ConverterDeleter::operator()(soxr* converter) const { soxr_delete(converter); }

std::unique_ptr<Resampler> Resampler::create(std::uint32_t outputRate)
{
    return std::unique_ptr<Resampler>(new (std::nothrow) Resampler(outputRate));
}

void Resampler::setInputRate(std::uint32_t rate)
{
    if (rate == 0 || rate == inputRate_)
        return;
    inputRate_ = rate;
    // The old converter is dropped first, so a failed soxr_create below leaves none and convert
    // drops frames; a rate back at the output rate needs no converter.
    converter_.reset();
    if (!converts())
        return;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_LQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    converter_.reset(soxr_create(rate, outputRate_, kChannels, &error, &io, &quality, &runtime));
}

std::uint32_t Resampler::convert(const float*& input, std::uint32_t& frames, float* output, std::uint32_t capacity)
{
    std::size_t taken = 0;
    std::size_t made = 0;
    if (converter_ == nullptr || soxr_process(converter_.get(), input, frames, &taken, output, capacity, &made) != nullptr) {
        // Zeroing frames lets the caller treat the whole input as consumed when nothing can be
        // converted.
        frames = 0;
        return 0;
    }
    // taken counts frames of kChannels floats each, so 480 frames taken advance input by 960
    // floats.
    input += taken * kChannels;
    frames -= static_cast<std::uint32_t>(taken);
    return static_cast<std::uint32_t>(made);
}

} // namespace sonwick::platform::pipewire
