/*
 * Checks how a planar YCbCr picture becomes packed pixels, and when that conversion is refused.
 * The helpers build small pictures of one or two flat colours, so an expected pixel depends only
 * on the half it comes from. Each test converts a rectangle into a byte buffer, usually prefilled
 * with 0xAB, and reads it back pixel by pixel. That fill shows which bytes a conversion wrote and
 * which it left alone.
 */
#include "media/movie/yuv_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra2::movie {
namespace {

struct Sample {
    std::uint8_t y, cb, cr;
};

// A picture of one colour, or of two halves side by side.
YuvFrame picture(int width, int height, Sample left, Sample right, bool full_range = false) {
    YuvFrame frame;
    frame.width = width;
    frame.height = height;
    frame.full_range = full_range;
    // Chroma has half the resolution both ways, rounded up so that an odd last column or row still
    // has a sample: width 5 gives 3.
    const int chroma_width = (width + 1) / 2;
    const int chroma_height = (height + 1) / 2;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) frame.y.push_back(column < width / 2 ? left.y : right.y);
    }
    for (int row = 0; row < chroma_height; ++row) {
        for (int column = 0; column < chroma_width; ++column) {
            // The chroma split lines up with the luma split only when the width is a multiple of
            // four. At width 32, luma changes at column 16 and chroma at sample 8, which covers
            // columns 16 and 17.
            const bool is_left = column < chroma_width / 2;
            frame.cb.push_back(is_left ? left.cb : right.cb);
            frame.cr.push_back(is_left ? left.cr : right.cr);
        }
    }
    return frame;
}

YuvFrame flat(Sample sample, bool full_range = false) { return picture(16, 16, sample, sample, full_range); }

// The index counts pixels, not bytes. Bytes are joined lowest first, so 1F 00 reads as 0x001F
// whatever the host's byte order.
std::uint32_t pixel(const std::vector<std::uint8_t>& out, std::size_t index, std::uint32_t bpp) {
    std::uint32_t value = 0;
    for (std::uint32_t b = 0; b < bpp; ++b) value |= std::uint32_t{out[index * bpp + b]} << (8 * b);
    return value;
}

TEST(YuvFrame, KnownColoursInEveryPixelMode) {
    struct Case {
        std::string name;
        Sample sample;
        bool full_range;
        Rgb rgb;
        std::uint32_t packed[4];  // 5650, 5551, 4444, 8888
    };
    // Red sits in the lowest bits and alpha, where there is one, is full. Mid grey shows the
    // narrowing: (128 - 16) * 255 / 219 gives 130, which is 16 in five bits and 32 in six, hence
    // 0x8410 in mode 0.
    const Case cases[] = {
        {"limited black", {16, 128, 128}, false, {0, 0, 0}, {0x0000, 0x8000, 0xF000, 0xFF000000}},
        {"limited white", {235, 128, 128}, false, {255, 255, 255}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF}},
        {"limited mid grey", {128, 128, 128}, false, {130, 130, 130}, {0x8410, 0xC210, 0xF888, 0xFF828282}},
        {"limited pure red", {81, 90, 240}, false, {255, 0, 0}, {0x001F, 0x801F, 0xF00F, 0xFF0000FF}},
        {"full-range white", {255, 128, 128}, true, {255, 255, 255}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF}},
        {"full-range black", {0, 128, 128}, true, {0, 0, 0}, {0x0000, 0x8000, 0xF000, 0xFF000000}},
        {"full-range blue", {29, 255, 107}, true, {0, 1, 254}, {0xF800, 0xFC00, 0xFF00, 0xFFFE0100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ycbcr_to_rgb(c.sample.y, c.sample.cb, c.sample.cr, c.full_range), c.rgb);
        const YuvFrame frame = flat(c.sample, c.full_range);
        // The mode also indexes the packed array, so a further mode needs a further entry in each
        // case.
        for (std::uint32_t mode = 0; mode <= kLastPixelMode; ++mode) {
            SCOPED_TRACE(mode);
            const std::uint32_t bpp = bytes_per_pixel(mode);
            std::vector<std::uint8_t> out(16 * 16 * bpp, 0xAB);
            ASSERT_TRUE(frame.convert(mode, 16, 0, 0, 16, 16, out));
            for (std::size_t i = 0; i < 16 * 16; ++i) ASSERT_EQ(pixel(out, i, bpp), c.packed[mode]) << i;
        }
    }
}

// x and y choose the source; the rectangle's first pixel lands at the start
// of the destination, rows stride pixels apart, and the pixels between rows
// keep their bytes.
TEST(YuvFrame, RectangleAndStride) {
    const YuvFrame frame = picture(32, 32, {81, 90, 240}, {235, 128, 128});
    constexpr std::uint32_t stride = 20;
    // The last row needs only its 16 pixels, not a full stride: 20 * 15 + 16 = 316 pixels.
    std::vector<std::uint8_t> out((stride * 15 + 16) * 4, 0xAB);
    ASSERT_TRUE(frame.convert(3, stride, 16, 16, 16, 16, out));
    for (std::size_t row = 0; row < 16; ++row) {
        // The second condition ends the last row at column 16, where the buffer stops.
        for (std::size_t column = 0; column < stride && row * stride + column < out.size() / 4; ++column) {
            const std::uint32_t expected = column < 16 ? 0xFFFFFFFF : 0xABABABAB;
            ASSERT_EQ(pixel(out, row * stride + column, 4), expected) << row << ", " << column;
        }
    }
    ASSERT_TRUE(frame.convert(0, 16, 0, 16, 16, 16, out));
    EXPECT_EQ(pixel(out, 0, 2), 0x001Fu);
    // An odd x: each pixel takes the chroma of its own pair of columns.
    ASSERT_TRUE(frame.convert(3, 2, 15, 3, 2, 1, out));
    // Columns 15 and 16 use chroma samples 7 and 8, so the first pixel is red and the second
    // white. Pairing columns from the rectangle's left edge would give both the same chroma.
    EXPECT_EQ(pixel(out, 0, 4), 0xFF0000FFu);
    EXPECT_EQ(pixel(out, 1, 4), 0xFFFFFFFFu);
}

TEST(YuvFrame, RefusesWhatDoesNotFit) {
    struct Case {
        std::string name;
        std::uint32_t mode, stride, x, y, w, h;
        std::size_t out_bytes;
        int shrink_plane;  // 0 none, 1 y, 2 cb, 3 cr
    };
    // Large enough for every rectangle below, so the destination's size cannot be what causes
    // those refusals.
    const std::size_t enough = 32 * 32 * 4;
    const Case cases[] = {
        {"mode 4", 4, 32, 0, 0, 16, 16, enough, 0},
        {"width 0", 3, 32, 0, 0, 0, 16, enough, 0},
        {"height 0", 3, 32, 0, 0, 16, 0, enough, 0},
        {"past the right edge", 3, 32, 16, 0, 32, 16, enough, 0},
        {"past the bottom", 3, 32, 0, 32, 16, 16, enough, 0},
        {"stride below the width", 3, 15, 0, 0, 16, 16, enough, 0},
        {"destination one byte short", 3, 20, 0, 0, 16, 16, (20 * 15 + 16) * 4 - 1, 0},
        {"16-bit destination one byte short", 1, 16, 0, 0, 16, 16, 16 * 16 * 2 - 1, 0},
        {"luma plane short", 3, 32, 0, 0, 16, 16, enough, 1},
        {"blue-difference plane short", 3, 32, 0, 0, 16, 16, enough, 2},
        {"red-difference plane short", 3, 32, 0, 0, 16, 16, enough, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        YuvFrame frame = picture(32, 32, {16, 128, 128}, {16, 128, 128});
        // The rectangle at the top left never reaches the dropped last byte, so a plane must be
        // complete for the whole picture, not just for the part being read.
        if (c.shrink_plane == 1) frame.y.pop_back();
        if (c.shrink_plane == 2) frame.cb.pop_back();
        if (c.shrink_plane == 3) frame.cr.pop_back();
        std::vector<std::uint8_t> out(c.out_bytes, 0xAB);
        EXPECT_FALSE(frame.convert(c.mode, c.stride, c.x, c.y, c.w, c.h, out));
        // A refusal must come before the first write, leaving no partly converted output.
        EXPECT_EQ(out, std::vector<std::uint8_t>(c.out_bytes, 0xAB));
    }
    // The exact sizes are accepted.
    const YuvFrame frame = picture(32, 32, {16, 128, 128}, {16, 128, 128});
    std::vector<std::uint8_t> exact((20 * 15 + 16) * 4);
    EXPECT_TRUE(frame.convert(3, 20, 16, 16, 16, 16, exact));
    // The buffer would hold this rectangle, 1024 of its 1264 bytes, so the empty frame alone is
    // the reason.
    EXPECT_FALSE(YuvFrame{}.convert(3, 16, 0, 0, 16, 16, exact)) << "no picture yet";
}

}  // namespace
}  // namespace kelvra2::movie
