#pragma once
#include <cstdint>
#include <memory>

struct soxr; // libsoxr's converter

namespace sonwick::platform::pipewire {

// Converts stereo frames (interleaved 32-bit float) from the graph's rate to the capture's
// rate. At the same rate it is not used: frames pass untouched, so that they stay bit-exact.
// Built on libsoxr at its low quality: 16-bit precision with a passband to 80% of the lower
// rate's band (to 17.6 kHz from 44.1 kHz), less than a millisecond of delay, and about a fifth
// of the cost of libsamplerate's fastest sinc converter for the same passband.
class Resampler {
public:
    // Null when out of memory.
    static std::unique_ptr<Resampler> create(std::uint32_t outputRate);
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // A new input rate starts afresh with a converter of its own, which is allocated here: on
    // the real-time thread, but only when the graph's rate changes, which reconfigures the
    // graph anyway. What the old converter held is dropped.
    void setInputRate(std::uint32_t rate);
    std::uint32_t inputRate() const { return inputRate_; }
    bool converts() const { return inputRate_ != outputRate_; }

    // Real-time safe. Converts frames from input, at most as many as fit in output
    // (capacity frames); returns the frames written and advances input and frames past those
    // taken. The converter keeps a few frames back, for its filter, until more follow. Without
    // a converter (there was no memory for it) the frames are dropped.
    std::uint32_t convert(const float*& input, std::uint32_t& frames, float* output, std::uint32_t capacity);

private:
    struct ConverterDeleter {
        void operator()(soxr* converter) const;
    };
    using ConverterPtr = std::unique_ptr<soxr, ConverterDeleter>;
    explicit Resampler(std::uint32_t outputRate) : outputRate_(outputRate), inputRate_(outputRate) {}

    std::uint32_t outputRate_;
    std::uint32_t inputRate_;
    ConverterPtr converter_;
};

} // namespace sonwick::platform::pipewire
