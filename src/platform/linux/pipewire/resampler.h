#pragma once
#include <cstdint>
#include <memory>

struct SRC_STATE_tag; // libsamplerate's converter

namespace sonwick::platform::pipewire {

// Converts stereo frames (interleaved 32-bit float) from the graph's rate to the capture's
// rate. At the same rate it is not used: frames pass untouched, so that they stay bit-exact.
// Built on libsamplerate's fastest windowed-sinc converter: its passband and stopband are far
// beyond what a stereo capture of a desktop needs, at a cost of a few microseconds a quantum.
class Resampler {
public:
    // Allocates, so not on the real-time thread. Null when out of memory.
    static std::unique_ptr<Resampler> create(std::uint32_t outputRate);
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Real-time safe. A new input rate starts afresh: what the converter holds of the old
    // rate's frames is dropped.
    void setInputRate(std::uint32_t rate);
    std::uint32_t inputRate() const { return inputRate_; }
    bool converts() const { return inputRate_ != outputRate_; }

    // Real-time safe. Converts frames from input, at most as many as fit in output
    // (capacity frames); returns the frames written and advances input and frames past those
    // taken. The converter keeps a few frames back, for its filter, until more follow.
    std::uint32_t convert(const float*& input, std::uint32_t& frames, float* output, std::uint32_t capacity);

private:
    struct ConverterDeleter {
        void operator()(SRC_STATE_tag* converter) const;
    };
    using ConverterPtr = std::unique_ptr<SRC_STATE_tag, ConverterDeleter>;
    Resampler(std::uint32_t outputRate, ConverterPtr converter);

    std::uint32_t outputRate_;
    std::uint32_t inputRate_;
    ConverterPtr converter_;
};

} // namespace sonwick::platform::pipewire
