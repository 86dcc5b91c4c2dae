#pragma once
// One compressed ATRAC3 or ATRAC3plus frame in, signed 16-bit stereo out.
// The interface keeps the codec library out of its users: the ATRAC3plus
// library takes a factory of decoders, and tests give it decoders of their
// own. The conversion of the codec's float output is a pure function so
// that its rounding and clamping can be checked on hand-built frames.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace kelvra2::audio {

// Samples per channel of one frame: the most a decoder writes per call.
inline constexpr std::size_t kAtrac3plusFrameSamples = 2048;
inline constexpr std::size_t kAtrac3FrameSamples = 1024;

class FrameDecoder {
public:
    virtual ~FrameDecoder() = default;

    // Prepares the decoder for a stream: a non-zero selector asks for
    // ATRAC3plus, 0 for ATRAC3. True when the decoder is ready; after a
    // refusal every decode answers 0 until an open succeeds.
    virtual bool open(std::int32_t atrac3plus, std::int32_t channels, std::int32_t block_align,
                      std::span<const std::uint8_t> extradata) = 0;
    // Decodes one compressed frame into interleaved left/right pairs at out,
    // which holds room for a whole frame of the opened codec (2,048 pairs
    // for ATRAC3plus, 1,024 for ATRAC3). The number of pairs written; 0 when
    // nothing was decoded.
    virtual std::uint64_t decode(std::span<const std::uint8_t> packet, std::int16_t* out) = 0;
    // Forgets the codec's state between frames, as after a seek.
    virtual void reset() = 0;
};

using FrameDecoderFactory = std::function<std::unique_ptr<FrameDecoder>()>;

// A decoded frame as the codec library hands it out: 32-bit float samples,
// either one plane per channel or all channels interleaved in plane 0.
struct FloatFrame {
    std::span<const float* const> planes;
    bool planar = true;
    std::int32_t channels = 0;
    std::size_t samples = 0;  // per channel
};

// One float sample as a signed 16-bit one: scaled by 32,768, rounded to the
// nearest integer (ties to even) and clamped; NaN gives 0.
std::int16_t float_to_s16(float value);

// Writes the first min(samples, max_samples) positions of the frame to out
// as left/right pairs: a frame of at most one channel gives both sides from
// channel 0, a wider one left from channel 0 and right from channel 1.
// Returns the number of pairs written.
std::size_t convert_float_frame(const FloatFrame& frame, std::size_t max_samples, std::int16_t* out);

}  // namespace kelvra2::audio
