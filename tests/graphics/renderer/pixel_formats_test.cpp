// The GE's 16-bit pixel formats against their RGBA8 form.

#include <gtest/gtest.h>

#include "graphics/renderer/pixel_formats.hpp"

namespace kelvra2::gpu {
namespace {

// The counter has 32 bits so that the loop can pass 0xFFFF and end. Any two pixels that expanded
// to the same colour would fail here.
TEST(PixelFormats, PackingAnExpandedPixelGivesItBackForEveryValue) {
    for (std::uint32_t format : {kPixelFormat565, kPixelFormat5551, kPixelFormat4444}) {
        for (std::uint32_t pixel = 0; pixel <= 0xFFFF; ++pixel) {
            ASSERT_EQ(pack_ge_pixel(expand_ge_pixel(pixel, format), format), pixel)
                << "format " << format << " pixel " << pixel;
        }
    }
}

TEST(PixelFormats, ChannelsExpandByTruncatingScale) {
    struct Case {
        std::uint32_t pixel;
        std::uint32_t format;
        std::uint32_t rgba;
    };
    // Red sits in the lowest bits. For 0x1234 the red nibble 4 becomes 4 * 255 / 15 = 0x44, and
    // the alpha nibble 1 becomes 0x11.
    const Case cases[] = {
        {0xFFFF, kPixelFormat565, 0xFFFFFFFF},  {0x001F, kPixelFormat565, 0xFF0000FF},
        {0x0020, kPixelFormat565, 0xFF000400},  // green 1 -> 255 / 63 = 4
        {0x0001, kPixelFormat565, 0xFF000008},  // red 1 -> 255 / 31 = 8
        {0x7FFF, kPixelFormat5551, 0x00FFFFFF}, {0x8000, kPixelFormat5551, 0xFF000000},
        {0x1234, kPixelFormat4444, 0x11223344}, {0x80402010, kPixelFormat8888, 0x80402010},
    };
    for (const Case& c : cases) EXPECT_EQ(expand_ge_pixel(c.pixel, c.format), c.rgba) << std::hex << c.pixel;
}

TEST(PixelFormats, PackingKeepsTheTopBitsOfEachChannel) {
    EXPECT_EQ(pack_ge_pixel(rgba(0x80, 0x40, 0x20, 0), kPixelFormat565), 0x2210);
    // Red 0xFF gives 31, green 0x07 drops to 0, blue 0x08 gives 1 at bit 10 and alpha 0x80 sets
    // bit 15: 0x841F.
    EXPECT_EQ(pack_ge_pixel(rgba(0xFF, 0x07, 0x08, 0x80), kPixelFormat5551), 0x841F);
    EXPECT_EQ(pack_ge_pixel(rgba(0x7F, 0x7F, 0x7F, 0x7F), kPixelFormat5551), 0x3DEF);
    EXPECT_EQ(pack_ge_pixel(rgba(0x12, 0x34, 0x56, 0x78), kPixelFormat4444), 0x7531);
}

}  // namespace
}  // namespace kelvra2::gpu
