#pragma once
// GE textures from guest memory to RGBA8 texels (red in the low byte): the
// direct colour, palette (CLUT) and block-compressed formats, unswizzling,
// a fast decoder and a byte-by-byte reference decoder that must agree, the
// 64-bit key that identifies a texture's parameters and bytes, and the
// conversion of a guest frame buffer for presentation.

#include <cstdint>
#include <span>
#include <vector>

#include "graphics/ge/render_state.hpp"
#include "graphics/ge/texture_layout.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::gpu {

inline constexpr std::uint32_t kMaxTextureSide = 1024;
inline constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;

// Decodes level 0 into width x height texels, row by row. False when the
// texture cannot be decoded: a zero or oversized side, an unknown format, an
// empty or invalid texel range, or a block outside guest memory. Texels that
// short data does not reach stay opaque black.
bool decode_ge_texture(const quennivar::GuestMemory& memory, const TextureState& texture,
                       std::vector<std::uint32_t>& texels);

// The two decoders of formats 0 to 7 over raw (already copied) bytes. The
// fast one reads each CLUT position once per call; the reference one reads
// the texel bytes from guest memory itself, byte by byte, and every CLUT
// entry at each use. Both fill width x height texels that must already hold
// opaque black.
void decode_texels_fast(const quennivar::GuestMemory& memory, const TextureState& texture, std::uint32_t width,
                        std::uint32_t height, std::uint32_t row_bytes, std::span<const std::uint8_t> raw,
                        std::span<std::uint32_t> texels);
void decode_texels_reference(const quennivar::GuestMemory& memory, const TextureState& texture, std::uint32_t width,
                             std::uint32_t height, std::uint32_t row_bytes, std::span<std::uint32_t> texels);

// The CLUT entry for a texel index, as RGBA8.
std::uint32_t clut_color(const quennivar::GuestMemory& memory, const TextureState& texture, std::uint32_t index);

// The 16 texels of one 4x4 block (format 8, 9 or 10), row-major.
void decode_dxt_block(const std::uint8_t* block, std::uint32_t format, std::uint32_t texels[16]);

// Undoes the 16-byte x 8-row block swizzle in place; leaves the bytes as
// they are when row_bytes is not a multiple of 16 or height of 8.
void unswizzle_texture(std::vector<std::uint8_t>& bytes, std::uint32_t row_bytes, std::uint32_t height);

// 64-bit FNV-1a over whole values.
inline constexpr std::uint64_t kHashBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kHashPrime = 0x100000001b3ull;
constexpr std::uint64_t hash_mix(std::uint64_t hash, std::uint64_t value) { return (hash ^ value) * kHashPrime; }

// Mixes the length and then the bytes of a guest range into the hash. A
// range that leaves its memory region contributes the bytes up to the
// region's end, so that every byte a decoder can read is part of the key.
std::uint64_t hash_guest_range(std::uint64_t hash, const quennivar::GuestMemory& memory, std::uint32_t address,
                               std::uint32_t length);

// The cache key of a texture: its parameters, its texel bytes and, for the
// palette formats, the CLUT parameters and the bytes of the 512 reachable
// entries.
std::uint64_t hash_ge_texture(const quennivar::GuestMemory& memory, const TextureState& texture);

// A guest frame buffer as 32-bit words with blue in the low byte, then green,
// red and 0. False when a side is 0, the stride is below the width, the
// format is above 3, or a buffer is too small.
bool convert_framebuffer(std::span<const std::uint8_t> source, std::uint32_t stride, std::uint32_t width,
                         std::uint32_t height, std::uint32_t format, std::span<std::uint32_t> destination);

}  // namespace kelvra2::gpu
