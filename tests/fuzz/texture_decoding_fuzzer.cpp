// Decodes textures of every format, CLUT mode and swizzle from arbitrary
// bytes and registers, wherever in guest memory they lie (across the end of
// RAM or of an EDRAM mirror too). The fast decoder must agree with the
// byte-by-byte reference decoder; the cache key and the frame-buffer
// conversion must stay inside what they read. A quennivar::Error from a
// checked read is an answer; a crash, an out-of-range access found by the
// sanitizers or a disagreement is a finding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "graphics/renderer/texture_decoding.hpp"
#include "runtime/error.hpp"
#include "tests/fuzz/fuzz_inputs.hpp"

namespace {

using kelvra2::gpu::TextureState;

using quennivar::kEdramBase;
using quennivar::kEdramSize;
using quennivar::kRamBase;
using quennivar::kRamSize32;
using quennivar::kScratchpadBase;
constexpr std::uint64_t kMaxTexels = 0x10000;
// The reference decoder reads byte by byte: only textures up to this many
// bytes are compared with it.
constexpr std::uint64_t kCompareLimit = 0x4000;

// Where a texture may lie: inside RAM, at the end of RAM, at the end of an
// EDRAM mirror, in the scratchpad, or nowhere.
constexpr std::array<std::uint32_t, 6> kTextureRegions = {
    kRamBase + 0x01000000,
    kRamBase + kRamSize32 - 0x10000,
    kEdramBase + kEdramSize - 0x10000,
    kEdramBase + 0x00600000 - 0x10000,
    kScratchpadBase,
    0x00000000,
};

quennivar::GuestMemory& guest_memory() {
    static quennivar::GuestMemory memory(kRamSize32);
    return memory;
}

// Bytes written by the previous input, cleared before the next one so that
// every input runs on the same memory.
struct Written {
    std::uint32_t address = 0;
    std::size_t size = 0;
};

Written place(quennivar::GuestMemory& memory, std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::size_t size = bytes.size();
    while (size > 0 && !memory.valid_range(address, static_cast<std::uint32_t>(size))) size /= 2;
    if (size == 0) return {};
    memory.copy_in(address, bytes.first(size));
    return {address, size};
}

TextureState texture_of(const kelvra2::fuzz::TextureHeader& header) {
    TextureState texture;
    texture.enabled = true;
    texture.format = header.format & 0xF;
    texture.width = static_cast<std::uint16_t>(1u << (header.width_log2 & 0xF));
    texture.height = static_cast<std::uint16_t>(1u << (header.height_log2 & 0xF));
    texture.swizzled = (header.flags & 1) != 0;
    texture.buffer_width = header.buffer_width;
    texture.clut_format = header.clut_mode & 3;
    texture.clut_shift = (header.clut_mode >> 2) & 0x1F;
    texture.clut_mask = (header.clut_mode >> 8) & 0xFF;
    texture.clut_start = (header.clut_mode >> 16) & 0x1F;
    texture.address = kTextureRegions[header.region % kTextureRegions.size()] + (header.offset & 0xFFFF);
    texture.clut_address = texture.address + (header.clut_offset & 0xFFFF);
    return texture;
}

void compare_with_reference(const quennivar::GuestMemory& memory, const TextureState& texture,
                            const std::vector<std::uint32_t>& texels) {
    if (texture.format > 7) return;
    const std::uint32_t row_bytes = kelvra2::gpu::texture_row_bytes(texture);
    if (std::uint64_t{row_bytes} * texture.height > kCompareLimit) return;
    std::vector<std::uint32_t> reference(texels.size(), kelvra2::gpu::kOpaqueBlack);
    kelvra2::gpu::decode_texels_reference(memory, texture, texture.width, texture.height, row_bytes, reference);
    if (reference != texels) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Written previous;
    quennivar::GuestMemory& memory = guest_memory();
    if (previous.size != 0) memory.zero(previous.address, static_cast<std::uint32_t>(previous.size));

    kelvra2::fuzz::InputReader in({data, size});
    const TextureState texture = texture_of(kelvra2::fuzz::read_texture_header(in));
    // Larger textures take the same paths, only longer (a texture across the
    // end of a memory region is read byte by byte).
    if (std::uint64_t{texture.width} * texture.height > kMaxTexels ||
        std::uint64_t{kelvra2::gpu::texture_row_bytes(texture)} * texture.height > kMaxTexels * 4) {
        return 0;
    }
    previous = place(memory, texture.address, in.rest());

    std::vector<std::uint32_t> texels;
    try {
        if (kelvra2::gpu::decode_ge_texture(memory, texture, texels)) compare_with_reference(memory, texture, texels);
    } catch (const quennivar::Error&) {
    }
    (void)kelvra2::gpu::hash_ge_texture(memory, texture);

    // The same bytes as a frame buffer of the texture's size and format.
    const std::span<const std::uint8_t> bytes = in.rest();
    const std::uint32_t width = std::min<std::uint32_t>(texture.width, 512);
    const std::uint32_t height = std::min<std::uint32_t>(texture.height, 64);
    std::vector<std::uint32_t> pixels(std::size_t{width} * height);
    (void)kelvra2::gpu::convert_framebuffer(bytes, texture.buffer_width, width, height, texture.format, pixels);
    return 0;
}
