#pragma once
// The GE's pixel formats and their RGBA8 form (red in the low byte), shared
// by render-target upload and write-back, texture decoding and frame-buffer
// conversion. 16-bit formats expand each channel by integer scaling that
// truncates and pack by keeping each channel's top bits, so that packing an
// expanded pixel gives the pixel back.

#include <cstdint>

namespace kelvra2::gpu {

inline constexpr std::uint32_t kPixelFormat565 = 0;
inline constexpr std::uint32_t kPixelFormat5551 = 1;
inline constexpr std::uint32_t kPixelFormat4444 = 2;
inline constexpr std::uint32_t kPixelFormat8888 = 3;

// 4 for 8:8:8:8, 2 for the 16-bit formats.
constexpr std::uint32_t bytes_per_pixel(std::uint32_t format) { return format == kPixelFormat8888 ? 4 : 2; }

constexpr std::uint32_t expand5(std::uint32_t value) { return (value & 0x1F) * 255 / 31; }
constexpr std::uint32_t expand6(std::uint32_t value) { return (value & 0x3F) * 255 / 63; }
constexpr std::uint32_t expand4(std::uint32_t value) { return (value & 0xF) * 17; }

constexpr std::uint32_t rgba(std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t alpha) {
    return red | (green << 8) | (blue << 16) | (alpha << 24);
}

// RGBA8 of a pixel in format 0 to 3; format 3 passes unchanged.
constexpr std::uint32_t expand_ge_pixel(std::uint32_t pixel, std::uint32_t format) {
    switch (format) {
        case kPixelFormat565: return rgba(expand5(pixel), expand6(pixel >> 5), expand5(pixel >> 11), 255);
        case kPixelFormat5551:
            return rgba(expand5(pixel), expand5(pixel >> 5), expand5(pixel >> 10), (pixel & 0x8000) != 0 ? 255 : 0);
        case kPixelFormat4444:
            return rgba(expand4(pixel), expand4(pixel >> 4), expand4(pixel >> 8), expand4(pixel >> 12));
        default: return pixel;
    }
}

// The 16-bit pixel of format 0 to 2 that keeps each channel's top bits.
constexpr std::uint16_t pack_ge_pixel(std::uint32_t color, std::uint32_t format) {
    const std::uint32_t red = color & 0xFF;
    const std::uint32_t green = (color >> 8) & 0xFF;
    const std::uint32_t blue = (color >> 16) & 0xFF;
    const std::uint32_t alpha = color >> 24;
    switch (format) {
        case kPixelFormat565: return static_cast<std::uint16_t>((red >> 3) | ((green >> 2) << 5) | ((blue >> 3) << 11));
        case kPixelFormat5551:
            return static_cast<std::uint16_t>((red >> 3) | ((green >> 3) << 5) | ((blue >> 3) << 10) |
                                              ((alpha >> 7) << 15));
        default:
            return static_cast<std::uint16_t>((red >> 4) | ((green >> 4) << 4) | ((blue >> 4) << 8) |
                                              ((alpha >> 4) << 12));
    }
}

}  // namespace kelvra2::gpu
