// Texture formats, the palette lookup, block compression, unswizzling, the
// cache key and frame-buffer conversion.

#include <gtest/gtest.h>

#include <random>

#include "graphics/renderer/pixel_formats.hpp"
#include "graphics/renderer/texture_cache.hpp"
#include "graphics/renderer/texture_decoding.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::gpu {
namespace {

// Exercises texture decoding in three layers: whole textures read from guest memory, single
// compressed blocks, and the helpers around them (unswizzling, cache key, texture cache,
// frame-buffer conversion). The fixture tests put texel bytes at kTexels and palette bytes at
// kClut, describe them with texture() and then decode or hash the result. Expected values are
// worked out by hand, except in the first test, where two decoders have to agree on random bytes.
// A test must write memory before it decodes or hashes, since both read the bytes at the time of
// the call.
constexpr std::uint32_t kTexels = 0x08800000;
constexpr std::uint32_t kClut = 0x08900000;
// One past the last byte of guest memory. Tests subtract from it to place data that ends exactly
// at the edge or runs over it.
constexpr std::uint32_t kRamEnd = quennivar::kRamBase + quennivar::kRamSize32;

class TextureDecoding : public ::testing::Test {
protected:
    // The standard fixes the sequence mt19937 gives for a seed, so a failing run can be repeated
    // with the same bytes on another machine. One draw is spent per byte, and its low eight bits
    // are kept.
    void fill_random(std::uint32_t address, std::uint32_t length, std::uint32_t seed) {
        std::mt19937 random(seed);
        for (std::uint32_t i = 0; i < length; ++i) memory_.write8(address + i, static_cast<std::uint8_t>(random()));
    }

    // Fields not set here keep their defaults, so a test changes just what it is about. The mask
    // 0xFF lets a full 8-bit index through to the palette.
    TextureState texture(std::uint8_t format, std::uint16_t width, std::uint16_t height) const {
        TextureState state;
        state.address = kTexels;
        state.format = format;
        state.width = width;
        state.height = height;
        state.clut_address = kClut;
        state.clut_mask = 0xFF;
        return state;
    }

    // Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void. After a
    // failed decode the test therefore goes on with whatever texels holds.
    std::vector<std::uint32_t> decode(const TextureState& state) {
        std::vector<std::uint32_t> texels;
        EXPECT_TRUE(decode_ge_texture(memory_, state, texels));
        return texels;
    }

    // gtest builds a new fixture object for each test, so bytes written by one test are not seen
    // by the next.
    quennivar::GuestMemory memory_{quennivar::kRamSize32};
};

// Calls the two decoders directly with the same state and row size. The fast one is handed a
// linear copy of the bytes, while the reference gets no such copy and has to deal with the
// swizzled layout itself, so the comparison covers unswizzling too.
TEST_F(TextureDecoding, FastAndReferenceDecodersAgreeOnRandomData) {
    // The fill ends 0x40000 bytes after kTexels and the palette starts 0x100000 after it, so the
    // two random areas do not overlap.
    fill_random(kTexels, 0x40000, 1);
    fill_random(kClut, 2048, 2);
    struct Layout {
        std::uint16_t width, height;
        std::uint32_t buffer_width;
        bool swizzled;
    };
    const Layout layouts[] = {
        {32, 16, 0, false},
        {64, 32, 0, true},
        {16, 8, 40, false},
        {128, 8, 128, true},
        {8, 8, 0, true},
        // A buffer narrower than the texture: rows overlap and the last row
        // runs past the bytes the texture owns.
        {32, 4, 8, false},
    };
    for (std::uint8_t format = 0; format <= 7; ++format) {
        for (const Layout& layout : layouts) {
            // Direct-colour formats 0 to 3 run once, because a palette format means nothing to
            // them, and the indexed formats 4 to 7 run with four palette formats. That is 4 + 4 *
            // 4 = 20 runs a layout, 120 in all.
            for (std::uint32_t clut_format = 0; clut_format < (format >= 4 ? 4u : 1u); ++clut_format) {
                TextureState state = texture(format, layout.width, layout.height);
                state.buffer_width = layout.buffer_width;
                state.swizzled = layout.swizzled;
                state.clut_format = clut_format;
                // Shift and start are nonzero for one format each, so both take part in the
                // comparison. With shift 8 and mask 0xFF the index comes from bits 8 to 15 of the
                // texel, and start 3 moves the 16 possible 4-bit indices to entries 48 to 63.
                state.clut_shift = format == 7 ? 8 : 0;
                state.clut_start = format == 4 ? 3 : 0;
                // Has to follow the assignments above, since the row size is computed from the
                // finished state.
                const std::uint32_t row_bytes = texture_row_bytes(state);
                std::vector<std::uint8_t> raw(std::size_t{row_bytes} * state.height);
                memory_.copy_out(kTexels, raw);
                // Rearranges the copy in place; guest memory stays swizzled for the reference
                // decoder.
                if (state.swizzled) unswizzle_texture(raw, row_bytes, state.height);
                // Both outputs start from the same colour, so a texel that neither decoder writes
                // compares equal instead of depending on leftover data.
                std::vector<std::uint32_t> fast(std::size_t{state.width} * state.height, kOpaqueBlack);
                std::vector<std::uint32_t> reference(fast.size(), kOpaqueBlack);
                decode_texels_fast(memory_, state, state.width, state.height, row_bytes, raw, fast);
                decode_texels_reference(memory_, state, state.width, state.height, row_bytes, reference);
                EXPECT_EQ(fast, reference) << "format " << int{format} << " width " << layout.width << " clut "
                                           << clut_format << " swizzled " << layout.swizzled;
            }
        }
    }
}

TEST_F(TextureDecoding, PaletteIndicesGoThroughShiftMaskAndStart) {
    // Entry i carries its own number in the low byte, so a decoded colour tells which entry was
    // looked up. The 32 entries cover a 4-bit index with start 0 or 1.
    for (std::uint32_t i = 0; i < 32; ++i) memory_.write32(kClut + 4 * i, 0xFF000000u | i);
    memory_.write8(kTexels, 0x10);  // texels 0 and 1: indices 0 and 1
    TextureState state = texture(4, 2, 1);
    state.clut_format = kPixelFormat8888;
    // Start counts in steps of 16 entries: indices 0 and 1 become 16 and 17, hence 0x10 and 0x11
    // in the expected colours.
    state.clut_start = 1;
    EXPECT_EQ(decode(state), (std::vector<std::uint32_t>{0xFF000010u, 0xFF000011u}));
    state.clut_start = 0;
    // The values tell the order of the steps apart. Shifting first turns 14 into 7, and the mask 7
    // keeps it; masking first would make 14 into 6 and then 3, the same entry as texel 0.
    state.clut_shift = 1;
    state.clut_mask = 0x7;
    memory_.write8(kTexels, 0xE6);  // indices 6 and 14 -> 3 and 7
    EXPECT_EQ(decode(state), (std::vector<std::uint32_t>{0xFF000003u, 0xFF000007u}));
}

TEST_F(TextureDecoding, SidesAndFormatsOutsideTheSupportedRangeFail) {
    std::vector<std::uint32_t> texels;
    EXPECT_TRUE(decode_ge_texture(memory_, texture(3, 1024, 1024), texels));
    EXPECT_EQ(texels.size(), 1024u * 1024u);
    EXPECT_FALSE(decode_ge_texture(memory_, texture(3, 2048, 1), texels));
    EXPECT_FALSE(decode_ge_texture(memory_, texture(3, 0, 4), texels));
    EXPECT_FALSE(decode_ge_texture(memory_, texture(11, 4, 4), texels));
    TextureState outside = texture(3, 16, 16);
    // 16 x 16 texels of four bytes need 1024 bytes and 64 are left, exactly one row. The decode
    // has to refuse the texture, not return the part that exists.
    outside.address = kRamEnd - 64;
    EXPECT_FALSE(decode_ge_texture(memory_, outside, texels));
    TextureState blocks = texture(kTextureDxt1, 8, 8);
    blocks.address = kRamEnd - 16;  // two of the four blocks exist
    EXPECT_FALSE(decode_ge_texture(memory_, blocks, texels));
}

TEST_F(TextureDecoding, SwizzledBlocksAreRearrangedOnlyWhenWholeBlocksFit) {
    // 16x8 texels of 32 bits: a row is 64 bytes, four 16-byte blocks wide.
    std::vector<std::uint8_t> bytes(64 * 8);
    // The values repeat after 256 bytes, but blocks 0 and 1, the ones compared below, lie in the
    // first 256 and so hold distinct values.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> unswizzled = bytes;
    unswizzle_texture(unswizzled, 64, 8);
    // Block 1 (bytes 128..255) is the second 16-byte column of rows 0..7.
    for (std::uint32_t row = 0; row < 8; ++row) {
        // A block is 16 bytes wide and 8 rows high, stored as 128 consecutive bytes. For row 2,
        // output byte 2 * 64 + 16 = 144 must come from input byte 128 + 2 * 16 = 160.
        EXPECT_EQ(unswizzled[row * 64 + 16], bytes[128 + row * 16]) << row;
        EXPECT_EQ(unswizzled[row * 64], bytes[row * 16]) << row;
    }
    // A 4-byte row is narrower than one 16-byte block, so the bytes have to stay where they are.
    // The single odd byte makes a move visible among equal values.
    std::vector<std::uint8_t> narrow(4 * 8, 7);
    narrow[3] = 1;
    std::vector<std::uint8_t> kept = narrow;
    unswizzle_texture(kept, 4, 8);
    EXPECT_EQ(kept, narrow);
}

// The blocks are in the GE's order, which differs from the usual DXT files: the 2-bit indices come
// first, then the two 5:6:5 colours with the low byte first, and for DXT3 and DXT5 the alpha half
// follows the colour half.
TEST(DxtBlocks, PaletteAndAlphaRules) {
    std::uint32_t texels[16];
    // DXT1 with colour 0 == colour 1: index 3 is transparent black.
    const std::uint8_t equal[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x1F, 0x00};
    decode_dxt_block(equal, kTextureDxt1, texels);
    EXPECT_EQ(texels[0], 0x00000000u);
    // Colour 0 red (0xF800), colour 1 blue (0x001F), four-colour mode.
    const std::uint8_t four[8] = {0xE4, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x1F, 0x00};
    // 0xE4 is 11 10 01 00 in binary. Read from the low bits up it gives texels 0 to 3 the indices
    // 0, 1, 2 and 3, so one row shows the whole palette. Index 2 is (2 * 255 + 0) / 3 = 170 in red
    // and (0 + 255) / 3 = 85 in blue.
    decode_dxt_block(four, kTextureDxt1, texels);
    EXPECT_EQ(texels[0], rgba(255, 0, 0, 255));
    EXPECT_EQ(texels[1], rgba(0, 0, 255, 255));
    EXPECT_EQ(texels[2], rgba(170, 0, 85, 255));
    EXPECT_EQ(texels[3], rgba(85, 0, 170, 255));
    // The same colours in three-colour order: c2 is the mean, c3 black.
    const std::uint8_t three[8] = {0xE4, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0xF8};
    // Colour 0 (0x001F) is now numerically below colour 1 (0xF800), and that order alone selects
    // the three-colour mode. The mean 255 / 2 is cut to 127, not rounded up.
    decode_dxt_block(three, kTextureDxt1, texels);
    EXPECT_EQ(texels[2], rgba(127, 0, 127, 255));
    EXPECT_EQ(texels[3], rgba(0, 0, 0, 0));

    // DXT3: 4-bit alpha, low nibble first.
    std::uint8_t dxt3[16] = {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x2F, 0, 0, 0, 0, 0, 0, 0};
    // A 4-bit alpha is widened by repeating the nibble: 0x2F gives texel 0 the value 0xFF and
    // texel 1 the value 0x22.
    decode_dxt_block(dxt3, kTextureDxt3, texels);
    EXPECT_EQ(texels[0] >> 24, 0xFFu);
    EXPECT_EQ(texels[1] >> 24, 0x22u);
    EXPECT_EQ(texels[2] >> 24, 0u);

    // DXT5 with alpha 0 = 0 and alpha 1 = 255: codes 6 and 7 give 0 and 255,
    // code 2 interpolates in the six-value mode.
    std::uint8_t dxt5[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255};
    // Three bits a texel, the first texel lowest: texels 0 to 3 get codes 6, 7, 2 and 1, and the
    // remaining ones code 0.
    const std::uint64_t codes = 6ull | (7ull << 3) | (2ull << 6) | (1ull << 9);
    // The 48 code bits fill bytes 8 to 13, low byte first, which leaves bytes 14 and 15 for alpha
    // 0 and alpha 1.
    for (int i = 0; i < 6; ++i) dxt5[8 + i] = static_cast<std::uint8_t>(codes >> (8 * i));
    decode_dxt_block(dxt5, kTextureDxt5, texels);
    EXPECT_EQ(texels[0] >> 24, 0u);
    EXPECT_EQ(texels[1] >> 24, 255u);
    // Code 2 in the six-value mode is (4 * 0 + 1 * 255) / 5 = 51.
    EXPECT_EQ(texels[2] >> 24, 51u);
    EXPECT_EQ(texels[3] >> 24, 255u);
    EXPECT_EQ(texels[4] >> 24, 0u);  // code 0: alpha 0
    // alpha 0 > alpha 1: eight-value mode.
    dxt5[14] = 255;
    dxt5[15] = 0;
    // The codes are unchanged and just the end points are swapped, so code 6 loses its fixed
    // meaning of 0 and becomes an interpolated value. Both quotients are cut, not rounded: 218.57
    // to 218 and 72.86 to 72.
    decode_dxt_block(dxt5, kTextureDxt5, texels);
    EXPECT_EQ(texels[2] >> 24, 218u);  // (6 * 255 + 1 * 0) / 7
    EXPECT_EQ(texels[0] >> 24, 72u);   // code 6: (2 * 255) / 7
}

TEST_F(TextureDecoding, BlockTexturesDropTexelsBeyondTheirSides) {
    // A 2x2 DXT1 texture is one block of which four texels are kept.
    const std::uint8_t block[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x00, 0x00};
    memory_.copy_in(kTexels, block);
    // Comparing whole vectors also checks the size: four texels have to come out, not the sixteen
    // of the block.
    EXPECT_EQ(decode(texture(kTextureDxt1, 2, 2)), std::vector<std::uint32_t>(4, rgba(255, 0, 0, 255)));
}

TEST_F(TextureDecoding, KeysFollowTexelAndPaletteBytes) {
    fill_random(kTexels, 1024, 3);
    fill_random(kClut, 1024, 4);
    const TextureState state = texture(5, 16, 16);
    const std::uint64_t key = hash_ge_texture(memory_, state);
    EXPECT_EQ(hash_ge_texture(memory_, state), key);
    memory_.write8(kClut + 1023, memory_.read8(kClut + 1023) ^ 1);  // the last reachable 16-bit entry
    // The palette change is not undone, so this key, not the first one, is the base for the texel
    // change that follows.
    const std::uint64_t palette_changed = hash_ge_texture(memory_, state);
    EXPECT_NE(palette_changed, key);
    // 16 x 16 texels of one byte end at offset 255, so this flips a bit in the very last texel.
    memory_.write8(kTexels + 255, memory_.read8(kTexels + 255) ^ 1);
    EXPECT_NE(hash_ge_texture(memory_, state), palette_changed);
    TextureState direct = texture(3, 16, 16);
    const std::uint64_t direct_key = hash_ge_texture(memory_, direct);
    // Were the palette part of this key, a palette write would give an unchanged texture a new key
    // and cost a needless decode.
    memory_.write8(kClut, memory_.read8(kClut) ^ 1);
    EXPECT_EQ(hash_ge_texture(memory_, direct), direct_key) << "a direct-colour texture has no palette";
}

TEST_F(TextureDecoding, PaletteRunningPastTheEndOfMemoryStillDecidesTheKey) {
    TextureState state = texture(4, 8, 8);
    state.clut_address = kRamEnd - 32;  // 16 entries fit, the fixed 1024-byte range does not
    state.clut_mask = 0xF;
    fill_random(kTexels, 32, 5);
    const std::uint64_t key = hash_ge_texture(memory_, state);
    // Changes entry 15, the last one the mask 0xF can reach. A key that left the palette out
    // whenever the full range does not fit would stay the same here, and a cache would go on
    // returning the old colours.
    memory_.write16(kRamEnd - 2, memory_.read16(kRamEnd - 2) ^ 0x1F);
    EXPECT_NE(hash_ge_texture(memory_, state), key);
    std::vector<std::uint32_t> texels;
    EXPECT_TRUE(decode_ge_texture(memory_, state, texels));
}

// Past 2,048 entries, or when a texture would take the decoded texels past
// the byte budget, the next insertion empties the cache first.
TEST(TextureCacheLimit, EmptiesWholePastItsEntriesOrItsBytes) {
    struct Case {
        const char* name;
        std::uint64_t fill;
        std::uint64_t bytes_each;
    };
    constexpr std::uint64_t kLargest = 1024 * 1024 * 4;
    // The first case stays small in bytes (2,049 * 64 = 131,136) and passes the entry limit; the
    // second has few entries and fills the byte budget exactly. Both states are still allowed, and
    // it takes one more insertion to empty the cache.
    const Case cases[] = {
        {"2,049 small textures", kTextureCacheLimit + 1, 64},
        {"the byte budget in 1024 x 1024 textures", kTextureCacheBytes / kLargest, kLargest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextureCache<int> cache;
        for (std::uint64_t key = 0; key < c.fill; ++key) cache.insert(key, static_cast<int>(key), c.bytes_each);
        EXPECT_EQ(cache.size(), c.fill);
        EXPECT_EQ(cache.bytes(), c.fill * c.bytes_each);
        // Proves that key 0 was there before the last insertion, so that its absence below can be
        // put down to the emptying.
        ASSERT_NE(cache.find(0), nullptr);
        // The emptying comes before the new entry is stored, which is why exactly this one
        // survives.
        cache.insert(c.fill, 1, c.bytes_each);
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_EQ(cache.bytes(), c.bytes_each);
        EXPECT_EQ(cache.find(0), nullptr);
        EXPECT_EQ(*cache.find(c.fill), 1);
    }
}

TEST(TextureCacheLimit, AReplacedEntryCountsOnlyItsNewBytes) {
    TextureCache<int> cache;
    cache.insert(7, 1, 4096);
    // The 4096 bytes of the first value have to be taken off again. Otherwise the total would read
    // 4160, and replacing one key repeatedly would use up the budget.
    cache.insert(7, 2, 64);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 64u);
    EXPECT_EQ(*cache.find(7), 2);
}

TEST(FramebufferConversion, GivesBlueInTheLowByteAndDropsAlpha) {
    const std::uint8_t pixels[] = {0x00, 0xF8, 0xFF, 0xFF};  // 5:6:5 0xF800 (blue), then white
    std::vector<std::uint32_t> words(2);
    // The numbers are stride, width and height, with the stride counted in pixels: two 16-bit
    // pixels are the four bytes given.
    ASSERT_TRUE(convert_framebuffer(pixels, 2, 2, 1, kPixelFormat565, words));
    EXPECT_EQ(words[0], 0x000000FFu);
    EXPECT_EQ(words[1], 0x00FFFFFFu);
    const std::uint8_t rgba8[] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_TRUE(convert_framebuffer(rgba8, 1, 1, 1, kPixelFormat8888, words));
    EXPECT_EQ(words[0], 0x00112233u);
    EXPECT_FALSE(convert_framebuffer(pixels, 1, 2, 1, kPixelFormat565, words));  // stride below width
    EXPECT_FALSE(convert_framebuffer(pixels, 2, 2, 2, kPixelFormat565, words));  // source too short
    // Pixel formats run from 0 to 3, so 4 must be refused.
    EXPECT_FALSE(convert_framebuffer(pixels, 2, 2, 1, 4, words));
    EXPECT_FALSE(convert_framebuffer(pixels, 4, 4, 1, kPixelFormat565, words));
}

}  // namespace
}  // namespace kelvra2::gpu
