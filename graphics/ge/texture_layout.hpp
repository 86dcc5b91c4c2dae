#pragma once
// Where a GE texture's level 0 lies in guest memory, as its registers
// describe it: bits per texel, bytes per row, and the bytes its texels take.
// The renderer decodes and hashes those bytes for every textured draw; the
// display-list processor charges their hashing to the list's budget.

#include <array>
#include <cstdint>

#include "graphics/ge/render_state.hpp"

namespace kelvra2::gpu {

inline constexpr std::uint8_t kTextureDxt1 = 8;
inline constexpr std::uint8_t kTextureDxt3 = 9;
inline constexpr std::uint8_t kTextureDxt5 = 10;

// Bits per texel of formats 0 to 7; 0 for block formats and unknown ones.
inline std::uint32_t texture_bits_per_texel(std::uint32_t format) {
    static constexpr std::array<std::uint32_t, 8> kBits = {16, 16, 16, 32, 4, 8, 16, 32};
    return format < kBits.size() ? kBits[format] : 0;
}

// Bytes of one texel row in memory for formats 0 to 7 (the buffer width, or
// the width when it is 0).
inline std::uint32_t texture_row_bytes(const TextureState& texture) {
    const std::uint32_t texels = texture.buffer_width != 0 ? texture.buffer_width : texture.width;
    return texture_bits_per_texel(texture.format) * texels / 8;
}

// The bytes of level 0: height rows for formats 0 to 7, packed 4 x 4 blocks
// of 8 bytes (DXT1) or 16 bytes for every other format.
inline std::uint64_t texture_texel_bytes(const TextureState& texture) {
    if (texture.format < kTextureDxt1) return std::uint64_t{texture.height} * texture_row_bytes(texture);
    return std::uint64_t{(texture.height + 3u) / 4} * ((texture.width + 3u) / 4) *
           (texture.format == kTextureDxt1 ? 8 : 16);
}

}  // namespace kelvra2::gpu
