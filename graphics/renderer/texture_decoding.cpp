/*
 * Turns GE textures in guest memory into RGBA8 texels and computes the key under which a decoded
 * texture can be cached. Decoding checks sizes and ranges first. Block-compressed formats then
 * read their blocks straight from guest memory, while the others copy the raw bytes, undo the
 * swizzle and expand colours or look them up in the CLUT. A slow reference decoder can replace the
 * fast one or be compared with it, as environment switches read once per process choose. Working
 * buffers belong to the thread and keep their capacity between calls. Frame buffer conversion
 * stands apart and uses just the pixel helpers.
 */
#include "graphics/renderer/texture_decoding.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "graphics/renderer/pixel_formats.hpp"
#include "runtime/environment.hpp"

namespace kelvra2::gpu {
namespace {

// decode_texels_fast indexes arrays of this size by CLUT position without a bounds test, so
// clut_mask must stay within 255 and clut_start within 31: 255 | 31 * 16 = 511.
constexpr std::uint32_t kClutPositions = 512;
// Ranges longer than this (16 MiB) add their length to a hash but none of their bytes.
constexpr std::uint32_t kMaxHashedLength = 0x1000000;

struct DecodeSwitches {
    bool reference_only = quennivar::env_present("KELVRA2_NO_FAST_TEXTURE_DECODE");
    bool check = quennivar::env_present("KELVRA2_CHECK_TEXTURE_DECODE");
    bool no_buffer_reuse = quennivar::env_present("KELVRA2_NO_BUFFER_REUSE");
};

// The static is built on the first call, so changing the environment later has no effect on a
// running process.
const DecodeSwitches& switches() {
    static const DecodeSwitches value;
    return value;
}

// The raw texel bytes and the unswizzle copy, kept per thread.
struct ScratchBuffers {
    std::vector<std::uint8_t> raw;
    std::vector<std::uint8_t> swizzled;
};

// The returned buffers are overwritten by the next decode on the same thread, so nothing may hold
// on to their contents. Being thread-local, they need no lock.
ScratchBuffers& thread_scratch() {
    thread_local ScratchBuffers buffers;
    return buffers;
}

struct CheckCounters {
    std::uint64_t compared = 0;
    std::uint64_t differed = 0;
};

CheckCounters& check_counters() {
    static CheckCounters counters;
    return counters;
}

std::uint32_t load16(const std::uint8_t* bytes) { return bytes[0] | (bytes[1] << 8); }
std::uint32_t load32(const std::uint8_t* bytes) {
    // The top byte is widened before the shift because as a promoted int a value of 0x80 or more
    // would be shifted into the sign bit, and load64 would then sign-extend it.
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}
std::uint64_t load64(const std::uint8_t* bytes) {
    return load32(bytes) | (static_cast<std::uint64_t>(load32(bytes + 4)) << 32);
}

std::uint32_t clut_position(const TextureState& texture, std::uint32_t index) {
    // The start is joined with OR, not added. Index 0x35 with shift 4, mask 0xF and start 2 gives
    // 3 | 32 = 35, but mask bits from 16 up can coincide with start bits: index 0x10 with shift 0,
    // mask 0xFF and start 1 stays at 16.
    return ((index >> texture.clut_shift) & texture.clut_mask) | (texture.clut_start * 16);
}

std::uint32_t clut_entry(const quennivar::GuestMemory& memory, const TextureState& texture, std::uint32_t position) {
    // Entries of 8888 take 4 bytes and are used as read; the other formats take 2 bytes and are
    // widened to RGBA8.
    if (texture.clut_format == kPixelFormat8888) return memory.read32_checked(texture.clut_address + position * 4);
    return expand_ge_pixel(memory.read16_checked(texture.clut_address + position * 2), texture.clut_format);
}

// The texel index of format 4 to 7 (or the colour of 0 to 3) at texel x of
// a row; the row must hold the texel's bytes.
std::uint32_t raw_texel(const std::uint8_t* row, std::uint32_t format, std::uint32_t x) {
    // Formats 6 and 7 return the whole 16- or 32-bit index; clut_position narrows it by shift and
    // mask. Format 5 falls to the default, one byte per texel.
    switch (format) {
        case 0:
        case 1:
        case 2:
        case 6: return load16(row + 2 * x);
        case 3:
        case 7: return load32(row + 4 * x);
        case 4: {
            const std::uint8_t byte = row[x / 2];
            // The even texel is the low half of the byte: 0x5A holds 0xA for x = 0 and 5 for x =
            // 1.
            return (x & 1) != 0 ? byte >> 4 : byte & 0xF;
        }
        default: return row[x];
    }
}

// Texels of a row that the bytes left in the buffer hold in full.
std::uint32_t texels_in_bytes(std::uint64_t bytes_left, std::uint32_t bits) {
    // Rounds down, so a texel cut off by the end is not counted: 5 bytes of 32-bit texels give 1.
    // bits must not be 0, which decode_ge_texture rejects beforehand.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes_left * 8 / bits, 0xFFFFFFFFu));
}

// Largest length from the address that stays inside one memory region.
std::uint32_t valid_prefix(const quennivar::GuestMemory& memory, std::uint32_t address, std::uint32_t length) {
    if (memory.valid_range(address, length)) return length;
    std::uint32_t low = 0;        // valid
    std::uint32_t high = length;  // invalid
    // Bisects between a length known to fit and one known not to, which relies on each shorter
    // length being valid when a longer one is. With 40 of 100 bytes valid it tries 50, 25, 37, 43,
    // 40 and 41, and returns 40. If not even one byte fits, low stays 0.
    while (high - low > 1) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (memory.valid_range(address, middle)) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return low;
}

bool decode_blocks(const quennivar::GuestMemory& memory, const TextureState& texture,
                   std::vector<std::uint32_t>& texels) {
    const std::uint32_t block_bytes = texture.format == kTextureDxt1 ? 8 : 16;
    // Rounded up so that a partial block at the edge is decoded too: a width of 10 needs 3 blocks,
    // the last giving 2 columns.
    const std::uint32_t blocks_across = (texture.width + 3u) / 4;
    const std::uint32_t block_rows = (texture.height + 3u) / 4;
    std::uint8_t block[16];
    std::uint32_t decoded[16];
    for (std::uint32_t by = 0; by < block_rows; ++by) {
        for (std::uint32_t bx = 0; bx < blocks_across; ++bx) {
            const std::uint32_t address = texture.address + (by * blocks_across + bx) * block_bytes;
            // Blocks decoded before this one have already been written, so the texels are
            // incomplete when the result is false.
            if (!memory.valid_range(address, block_bytes)) return false;
            for (std::uint32_t i = 0; i < block_bytes; ++i) block[i] = memory.read8_checked(address + i);
            decode_dxt_block(block, texture.format, decoded);
            for (std::uint32_t y = 0; y < 4; ++y) {
                for (std::uint32_t x = 0; x < 4; ++x) {
                    const std::uint32_t tx = bx * 4 + x;
                    const std::uint32_t ty = by * 4 + y;
                    // Edge blocks reach past the texture. Without this test a texel beyond the
                    // width would land in the next row, and one below the last row outside the
                    // vector.
                    if (tx < texture.width && ty < texture.height) texels[ty * texture.width + tx] = decoded[y * 4 + x];
                }
            }
        }
    }
    return true;
}

void copy_raw_bytes(const quennivar::GuestMemory& memory, std::uint32_t address, std::vector<std::uint8_t>& raw) {
    // The caller sizes raw to the range wanted. Memory with no direct host pointer for the whole
    // range is read through the checked accessor instead.
    if (const std::uint8_t* host = memory.host_pointer(address, raw.size())) {
        std::memcpy(raw.data(), host, raw.size());
        return;
    }
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = memory.read8_checked(address + static_cast<std::uint32_t>(i));
}

void unswizzle_with(std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& copy, std::uint32_t row_bytes,
                    std::uint32_t height) {
    if (row_bytes % 16 != 0 || height % 8 != 0) return;
    // Blocks are moved from a copy because writing rows in place would overwrite blocks not yet
    // moved.
    copy.assign(bytes.begin(), bytes.end());
    const std::uint32_t blocks_across = row_bytes / 16;
    for (std::uint32_t by = 0; by < height / 8; ++by) {
        for (std::uint32_t bx = 0; bx < blocks_across; ++bx) {
            const std::size_t source = 128 * (static_cast<std::size_t>(by) * blocks_across + bx);
            for (std::uint32_t k = 0; k < 8; ++k) {
                // Each 128-byte block holds 8 rows of 16 bytes in sequence. With 32-byte rows, row
                // 2 of the second block moves from byte 128 + 32 = 160 to byte 16 + 32 * 2 = 80.
                const std::size_t target = 16 * static_cast<std::size_t>(bx) + row_bytes * (8 * by + k);
                std::memcpy(bytes.data() + target, copy.data() + source + 16 * k, 16);
            }
        }
    }
}

void report_check(bool differed) {
    CheckCounters& counters = check_counters();
    ++counters.compared;
    if (differed) ++counters.differed;
    // Each difference is printed at once; otherwise a line appears at every 25th comparison,
    // showing that the check is running.
    if (differed || counters.compared % 25 == 0) {
        std::cout << "[texture-check] " << counters.compared << " textures compared, " << counters.differed
                  << " differed" << std::endl;
    }
}

}  // namespace

std::uint32_t clut_color(const quennivar::GuestMemory& memory, const TextureState& texture, std::uint32_t index) {
    return clut_entry(memory, texture, clut_position(texture, index));
}

void decode_texels_fast(const quennivar::GuestMemory& memory, const TextureState& texture, std::uint32_t width,
                        std::uint32_t height, std::uint32_t row_bytes, std::span<const std::uint8_t> raw,
                        std::span<std::uint32_t> texels) {
    const std::uint32_t format = texture.format;
    const std::uint32_t bits = texture_bits_per_texel(format);
    const bool palette = format >= 4;
    // Left uninitialised on purpose: an entry is read only after its flag in cached has been set.
    // The cache lasts for one call, so CLUT changes between calls are seen.
    std::array<std::uint32_t, kClutPositions> palette_cache;
    std::array<bool, kClutPositions> cached{};
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint64_t offset = std::uint64_t{y} * row_bytes;
        // Skipped rows keep the caller's opaque black. The test also keeps raw.size() - offset
        // below from wrapping around.
        if (offset >= raw.size()) continue;
        const std::uint8_t* row = raw.data() + offset;
        // The limit is the end of the buffer, not of the row, so a width beyond row_bytes runs on
        // into the next row's bytes. With two 16-byte rows of 32-bit texels and width 6, row 0
        // gets 6 texels and row 1 gets 4, the same as in the reference decoder.
        const std::uint32_t count = std::min(width, texels_in_bytes(raw.size() - offset, bits));
        std::uint32_t* out = texels.data() + static_cast<std::size_t>(y) * width;
        if (format == kPixelFormat8888) {
            // Copying words as stored matches load32 on a little-endian host.
            std::memcpy(out, row, std::size_t{count} * 4);
            continue;
        }
        for (std::uint32_t x = 0; x < count; ++x) {
            const std::uint32_t value = raw_texel(row, format, x);
            if (!palette) {
                out[x] = expand_ge_pixel(value, format);
                continue;
            }
            const std::uint32_t position = clut_position(texture, value);
            // Bounds the CLUT reads by the number of positions: a 512 x 512 texture makes at most
            // 512 reads instead of 262,144.
            if (!cached[position]) {
                palette_cache[position] = clut_entry(memory, texture, position);
                cached[position] = true;
            }
            out[x] = palette_cache[position];
        }
    }
}

void decode_texels_reference(const quennivar::GuestMemory& memory, const TextureState& texture, std::uint32_t width,
                             std::uint32_t height, std::uint32_t row_bytes, std::span<std::uint32_t> texels) {
    const std::uint32_t format = texture.format;
    const std::uint32_t bits = texture_bits_per_texel(format);
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(height) * row_bytes);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = memory.read8_checked(texture.address + static_cast<std::uint32_t>(i));
    }
    if (texture.swizzled) {
        // Uses a buffer of its own rather than the thread's, so the reference shares no working
        // storage with the fast decoder it is compared with.
        std::vector<std::uint8_t> copy;
        unswizzle_with(raw, copy, row_bytes, height);
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t& out = texels[static_cast<std::size_t>(y) * width + x];
            const std::uint64_t first_bit = std::uint64_t{y} * row_bytes * 8 + std::uint64_t{x} * bits;
            // A texel must lie wholly inside the buffer to be read; this is the bit-level
            // counterpart of the fast decoder's texel count.
            if (bits == 0 || first_bit + bits > raw.size() * 8) {
                out = kOpaqueBlack;
                continue;
            }
            const std::uint32_t value = raw_texel(raw.data() + std::size_t{y} * row_bytes, format, x);
            out = format < 4 ? expand_ge_pixel(value, format) : clut_color(memory, texture, value);
        }
    }
}

void decode_dxt_block(const std::uint8_t* block, std::uint32_t format, std::uint32_t texels[16]) {
    // The GE's block order differs from the usual DXT layout: 4 bytes of colour indices come
    // first, then the two 565 colours, then any alpha data.
    const std::uint32_t color0 = load16(block + 4);
    const std::uint32_t color1 = load16(block + 6);
    auto channels = [](std::uint32_t color) {
        return std::array<std::uint32_t, 3>{expand5(color >> 11), expand6(color >> 5), expand5(color)};
    };
    std::array<std::array<std::uint32_t, 3>, 4> palette{};
    palette[0] = channels(color0);
    palette[1] = channels(color1);
    // In DXT1 the order of the two colours selects the mode: color0 above color1 gives four opaque
    // colours, otherwise three and a transparent black. The other formats use four regardless.
    const bool four_colors = format != kTextureDxt1 || color0 > color1;
    for (int c = 0; c < 3; ++c) {
        if (four_colors) {
            // The two extra colours lie at thirds: channel values 255 and 0 give 170 and 85.
            palette[2][c] = (2 * palette[0][c] + palette[1][c]) / 3;
            palette[3][c] = (palette[0][c] + 2 * palette[1][c]) / 3;
        } else {
            palette[2][c] = (palette[0][c] + palette[1][c]) / 2;
            palette[3][c] = 0;
        }
    }
    // DXT1 blocks end after the colours.
    const bool interpolated_alpha = format == kTextureDxt5;
    const std::uint32_t alpha0 = interpolated_alpha ? block[14] : 0;
    const std::uint32_t alpha1 = interpolated_alpha ? block[15] : 0;
    // Sixteen 3-bit codes fill bytes 8 to 13; the mask drops bytes 14 and 15, which hold the two
    // alpha end points.
    const std::uint64_t alpha_codes = interpolated_alpha ? load64(block + 8) & 0xFFFFFFFFFFFFull : 0;
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint32_t index = (block[y] >> (2 * x)) & 3;
            std::uint32_t alpha = 255;
            if (format == kTextureDxt1) {
                if (!four_colors && index == 3) alpha = 0;
            } else if (format == kTextureDxt3) {
                const std::uint32_t texel = y * 4 + x;
                // Four bits per texel, low half first: texel 5 is the high half of byte 10.
                alpha = expand4(block[8 + texel / 2] >> ((texel & 1) * 4));
            } else {
                // Codes run row by row from the lowest bit: x = 2, y = 1 starts at bit 18, and the
                // last one at bit 45.
                const std::uint32_t code = static_cast<std::uint32_t>(alpha_codes >> (12 * y + 3 * x)) & 7;
                if (code == 0) {
                    alpha = alpha0;
                } else if (code == 1) {
                    alpha = alpha1;
                } else if (alpha0 > alpha1) {
                    // Codes 2 to 7 step from alpha0 towards alpha1 in sevenths: 200 and 60 give
                    // 180 for code 2 and 80 for code 7.
                    alpha = ((8 - code) * alpha0 + (code - 1) * alpha1) / 7;
                } else if (code <= 5) {
                    // With alpha0 not above alpha1 there are four steps in fifths, 50 and 100
                    // giving 60 for code 2 and 90 for code 5; codes 6 and 7 then mean fully
                    // transparent and fully opaque.
                    alpha = ((6 - code) * alpha0 + (code - 1) * alpha1) / 5;
                } else {
                    alpha = code == 6 ? 0 : 255;
                }
            }
            const auto& color = palette[index];
            texels[y * 4 + x] = rgba(color[0], color[1], color[2], alpha);
        }
    }
}

void unswizzle_texture(std::vector<std::uint8_t>& bytes, std::uint32_t row_bytes, std::uint32_t height) {
    unswizzle_with(bytes, thread_scratch().swizzled, row_bytes, height);
}

bool decode_ge_texture(const quennivar::GuestMemory& memory, const TextureState& texture,
                       std::vector<std::uint32_t>& texels) {
    const std::uint32_t width = texture.width;
    const std::uint32_t height = texture.height;
    if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide) return false;
    // Both the skipped rows and the short rows of the fast decoder depend on this fill.
    texels.assign(static_cast<std::size_t>(width) * height, kOpaqueBlack);
    // Compressed textures leave here, so neither the reference switch nor the comparison applies
    // to them.
    if (texture.format >= kTextureDxt1 && texture.format <= kTextureDxt5) return decode_blocks(memory, texture, texels);

    const std::uint32_t bits = texture_bits_per_texel(texture.format);
    const std::uint32_t row_bytes = texture_row_bytes(texture);
    const std::uint64_t total = std::uint64_t{height} * row_bytes;
    // The whole range must be valid before anything is copied, although the hash accepts a range
    // that is valid only in part.
    if (bits == 0 || total == 0 || !memory.valid_range(texture.address, total)) return false;

    const DecodeSwitches& mode = switches();
    if (mode.reference_only) {
        decode_texels_reference(memory, texture, width, height, row_bytes, texels);
        return true;
    }
    ScratchBuffers own;
    ScratchBuffers& scratch = mode.no_buffer_reuse ? own : thread_scratch();
    scratch.raw.assign(total, 0);
    copy_raw_bytes(memory, texture.address, scratch.raw);
    if (texture.swizzled) unswizzle_with(scratch.raw, scratch.swizzled, row_bytes, height);
    decode_texels_fast(memory, texture, width, height, row_bytes, scratch.raw, texels);

    if (mode.check) {
        // The reference gets its own texels, and the caller receives the fast result even when the
        // two differ.
        std::vector<std::uint32_t> reference(texels.size(), kOpaqueBlack);
        decode_texels_reference(memory, texture, width, height, row_bytes, reference);
        report_check(reference != texels);
    }
    return true;
}

std::uint64_t hash_guest_range(std::uint64_t hash, const quennivar::GuestMemory& memory, std::uint32_t address,
                               std::uint32_t length) {
    hash = hash_mix(hash, length);
    if (length == 0 || length > kMaxHashedLength) return hash;
    // A range that runs past its region still has its bytes up to the end
    // read by the decoder; they must decide the key too.
    const std::uint32_t hashed = valid_prefix(memory, address, length);
    if (hashed == 0) return hash;
    // The shortened length is mixed in as well, so that a cut range is told apart from a complete
    // one.
    if (hashed != length) hash = hash_mix(hash, hashed);
    const std::uint8_t* bytes = memory.host_pointer(address, hashed);
    if (bytes == nullptr) {
        // This route yields a different hash from the lanes below for the same bytes, so keys
        // agree only while a range keeps being read the same way.
        for (std::uint32_t i = 0; i < hashed; ++i) hash = hash_mix(hash, memory.read8_checked(address + i));
        return hash;
    }
    std::uint64_t lanes[4] = {hash, hash ^ 0x9e3779b97f4a7c15ull, hash ^ 0xc2b2ae3d27d4eb4full,
                              hash ^ 0x165667b19e3779f9ull};
    std::uint32_t offset = 0;
    // Four lanes with different seeds take 8 bytes each per step. Of 100 bytes, three steps cover
    // 96 and the last 4 are mixed singly, after the lanes have been folded together in order.
    for (; hashed - offset >= 32; offset += 32) {
        for (int lane = 0; lane < 4; ++lane)
            lanes[lane] = (lanes[lane] ^ load64(bytes + offset + 8 * lane)) * kHashPrime;
    }
    for (std::uint64_t lane : lanes) hash = hash_mix(hash, lane);
    for (; offset < hashed; ++offset) hash = hash_mix(hash, bytes[offset]);
    return hash;
}

std::uint64_t hash_ge_texture(const quennivar::GuestMemory& memory, const TextureState& texture) {
    std::uint64_t hash = kHashBasis;
    for (std::uint64_t value :
         {std::uint64_t{texture.address}, std::uint64_t{texture.width}, std::uint64_t{texture.height},
          std::uint64_t{texture.buffer_width}, std::uint64_t{texture.format}, std::uint64_t{texture.swizzled}}) {
        hash = hash_mix(hash, value);
    }
    const std::uint64_t texel_bytes = texture_texel_bytes(texture);
    // Clamped rather than truncated, so an enormous size cannot wrap to a small length and pass
    // for a short range.
    hash = hash_guest_range(hash, memory, texture.address,
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(texel_bytes, 0xFFFFFFFFu)));
    if (texture.format >= 4 && texture.format <= 7) {
        for (std::uint64_t value :
             {std::uint64_t{texture.clut_address}, std::uint64_t{texture.clut_format},
              std::uint64_t{texture.clut_shift}, std::uint64_t{texture.clut_mask}, std::uint64_t{texture.clut_start}}) {
            hash = hash_mix(hash, value);
        }
        // All 512 entries count, at 4 or 2 bytes each, whatever the mask and start select; a
        // change to an entry the texture does not use therefore also gives a new key.
        const std::uint32_t clut_bytes = texture.clut_format == kPixelFormat8888 ? 2048 : 1024;
        hash = hash_guest_range(hash, memory, texture.clut_address, clut_bytes);
    }
    return hash;
}

bool convert_framebuffer(std::span<const std::uint8_t> source, std::uint32_t stride, std::uint32_t width,
                         std::uint32_t height, std::uint32_t format, std::span<std::uint32_t> destination) {
    if (width == 0 || height == 0 || stride < width || format > kPixelFormat8888) return false;
    const std::uint64_t pixel_bytes = bytes_per_pixel(format);
    if (destination.size() < std::uint64_t{width} * height) return false;
    // The last row must be present at full stride too, even though only width pixels of it are
    // read. The 64-bit pixel_bytes keeps the product from being computed in 32 bits.
    if (source.size() < pixel_bytes * stride * height) return false;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = source.data() + pixel_bytes * stride * y;
        std::uint32_t* out = destination.data() + static_cast<std::size_t>(y) * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t pixel = pixel_bytes == 4 ? load32(row + 4 * x) : load16(row + 2 * x);
            // The expanded colour has red in its low byte, so 0xFF112233 becomes 0x00332211.
            const std::uint32_t color = expand_ge_pixel(pixel, format);
            // Swap red and blue and drop alpha.
            out[x] = ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
        }
    }
    return true;
}

}  // namespace kelvra2::gpu
