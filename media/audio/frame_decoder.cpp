#include "media/audio/frame_decoder.hpp"

#include <algorithm>
#include <cmath>

namespace kelvra2::audio {

std::int16_t float_to_s16(float value) {
    if (std::isnan(value)) return 0;
    // Scaling by a power of two is exact; clamping first keeps the rounding
    // inside the range, where it gives the same result as clamping after.
    const float scaled = std::clamp(value * 32768.0f, -32768.0f, 32767.0f);
    // lrint rounds in the current mode, which the system never changes from
    // round-to-nearest-even.
    return static_cast<std::int16_t>(std::lrint(scaled));
}

std::size_t convert_float_frame(const FloatFrame& frame, std::size_t max_samples, std::int16_t* out) {
    if (frame.channels <= 0 || frame.planes.empty()) return 0;
    const std::size_t count = std::min(frame.samples, max_samples);
    const std::size_t right_channel = frame.channels > 1 ? 1 : 0;
    if (frame.planar) {
        if (frame.planes.size() <= right_channel) return 0;
        const float* left = frame.planes[0];
        const float* right = frame.planes[right_channel];
        for (std::size_t i = 0; i < count; ++i) {
            out[2 * i] = float_to_s16(left[i]);
            out[2 * i + 1] = float_to_s16(right[i]);
        }
        return count;
    }
    const float* samples = frame.planes[0];
    const auto stride = static_cast<std::size_t>(frame.channels);
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = float_to_s16(samples[i * stride]);
        out[2 * i + 1] = float_to_s16(samples[i * stride + right_channel]);
    }
    return count;
}

}  // namespace kelvra2::audio
