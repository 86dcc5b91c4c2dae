#pragma once
// The reading, scaling and blending steps that the generic and the
// specialised vertex decoders share, so that both compute every float with
// the same operations in the same order and give the same bytes. Internal to
// the vertex decoders.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "graphics/ge/vertex_decoder.hpp"

namespace kelvra2::gpu::vertex_components {

inline constexpr float kScale8 = 1.0f / 128.0f;
inline constexpr float kScale16 = 1.0f / 32768.0f;

inline float float_from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Texture coordinates and weights are unsigned.
inline float unsigned8(std::uint8_t raw) { return static_cast<float>(raw) * kScale8; }
inline float unsigned16(std::uint16_t raw) { return static_cast<float>(raw) * kScale16; }
// Normals and positions are signed.
inline float signed8(std::uint8_t raw) { return static_cast<float>(static_cast<std::int8_t>(raw)) * kScale8; }
inline float signed16(std::uint16_t raw) { return static_cast<float>(static_cast<std::int16_t>(raw)) * kScale16; }

// 16-bit texture coordinates are texels in through mode.
inline float texcoord16(std::uint16_t raw, bool through) { return through ? static_cast<float>(raw) : unsigned16(raw); }

// Positions are screen coordinates in through mode, where a 16-bit z is a
// depth and therefore unsigned.
inline float position8(std::uint8_t raw, bool through) {
    return through ? static_cast<float>(static_cast<std::int8_t>(raw)) : signed8(raw);
}
inline float position16(std::uint16_t raw, bool through) {
    return through ? static_cast<float>(static_cast<std::int16_t>(raw)) : signed16(raw);
}
inline float position16_z(std::uint16_t raw, bool through) { return through ? static_cast<float>(raw) : signed16(raw); }

// A raw colour of one of the four colour formats as RGBA8, red in bits 0-7;
// channels widen by c * 255 / 31 (or / 63) truncated, 4-bit ones by c * 17.
inline std::uint32_t expand_color(std::uint32_t raw, std::uint32_t color_format) {
    const auto field = [raw](unsigned first, unsigned count) { return (raw >> first) & ((1u << count) - 1); };
    const auto expand5 = [](std::uint32_t c) { return c * 255 / 31; };
    const auto expand6 = [](std::uint32_t c) { return c * 255 / 63; };
    const auto rgba = [](std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
        return r | g << 8 | b << 16 | a << 24;
    };
    switch (color_format) {
        case kColor565: return rgba(expand5(field(0, 5)), expand6(field(5, 6)), expand5(field(11, 5)), 0xFF);
        case kColor5551:
            return rgba(expand5(field(0, 5)), expand5(field(5, 5)), expand5(field(10, 5)), field(15, 1) ? 0xFF : 0);
        case kColor4444: return rgba(field(0, 4) * 17, field(4, 4) * 17, field(8, 4) * 17, field(12, 4) * 17);
        default: return raw;
    }
}

// A sum over the single target of a vertex without morphing, as the generic
// decoder forms it (0 plus weight 1 times the value): -0.0 becomes +0.0 and a
// signalling NaN becomes quiet, in both decoders alike.
inline float single_target(float value) { return 0.0f + value; }

// A blended colour channel as an integer: clamped to 0..255 (a NaN sum gives
// 0) and truncated.
inline std::uint32_t channel_from_sum(float sum) {
    if (!(sum > 0.0f)) return 0;
    return static_cast<std::uint32_t>(std::min(sum, 255.0f));
}

// Stores in out the position and normal blended over the bone matrices
// applied to them; bones with a weight of exactly 0 are left out. One
// out-of-line copy serves both decoders: where two NaNs meet, which payload
// survives depends on the order of the operands in the machine code, so both
// must run the very same instructions. Position and normal come in registers:
// read back from a record just written, they would stall on store forwarding.
[[gnu::noinline]] void skin(const BoneMatrices& bones, const float* weights, std::uint32_t weight_count, float x,
                            float y, float z, float nx, float ny, float nz, DrawCall::Vertex& out);

}  // namespace kelvra2::gpu::vertex_components
