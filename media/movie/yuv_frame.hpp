#pragma once
// A decoded movie picture in planar YCbCr 4:2:0 as the host keeps it, and
// its conversion into the guest's 16- and 32-bit pixel formats with the
// integer BT.601 formulas of the movie library, for limited and full range.

#include <cstdint>
#include <span>
#include <vector>

namespace kelvra2::movie {

// Output pixel formats of the colour conversion; red is in the lowest bits.
enum class PixelMode : std::uint32_t { rgb565 = 0, rgba5551 = 1, rgba4444 = 2, rgba8888 = 3 };
inline constexpr std::uint32_t kLastPixelMode = 3;

inline constexpr std::uint32_t bytes_per_pixel(std::uint32_t mode) {
    return mode == static_cast<std::uint32_t>(PixelMode::rgba8888) ? 4 : 2;
}

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// The colour of one sample; every channel clamped to 0..255. Signed 32-bit
// arithmetic with arithmetic right shifts.
inline Rgb ycbcr_to_rgb(int y, int cb, int cr, bool full_range) {
    int r = 0, g = 0, b = 0;
    if (full_range) {
        r = y + ((359 * cr - 45952) >> 8);
        g = y - ((88 * cb + 183 * cr - 34688) >> 8);
        b = y + ((454 * cb - 58112) >> 8);
    } else {
        r = (298 * y + 409 * cr - 56992) >> 8;
        g = (298 * y - 100 * cb - 208 * cr + 34784) >> 8;
        b = (298 * y + 516 * cb - 70688) >> 8;
    }
    const auto channel = [](int value) { return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); };
    return {channel(r), channel(g), channel(b)};
}

struct YuvFrame {
    std::int32_t width = 0;  // 0 until the first picture
    std::int32_t height = 0;
    bool full_range = false;
    // Tightly packed planes, row after row: y is width x height, cb and cr
    // are each ((width + 1) / 2) x ((height + 1) / 2).
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> cb;
    std::vector<std::uint8_t> cr;

    std::uint32_t chroma_width() const { return (static_cast<std::uint32_t>(width) + 1) / 2; }
    std::uint32_t chroma_height() const { return (static_cast<std::uint32_t>(height) + 1) / 2; }

    // Converts the rectangle (x, y, w, h) of the picture into out, rows
    // stride pixels apart, its top-left pixel at the start of out. False,
    // with out untouched, for an unknown mode, an empty rectangle or one
    // outside the picture, a stride below w, planes smaller than the size
    // says, or an out too short for the rectangle.
    bool convert(std::uint32_t mode, std::uint32_t stride, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                 std::uint32_t h, std::span<std::uint8_t> out) const;
};

}  // namespace kelvra2::movie
