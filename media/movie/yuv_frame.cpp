#include "media/movie/yuv_frame.hpp"

#include <algorithm>

namespace kelvra2::movie {
namespace {

int clamp_channel(int value) { return std::clamp(value, 0, 255); }

// One converted pixel, stored little-endian.
template <PixelMode Mode>
void store_pixel(std::uint8_t* out, Rgb c) {
    const std::uint32_t r = c.r, g = c.g, b = c.b;
    if constexpr (Mode == PixelMode::rgba8888) {
        out[0] = c.r;
        out[1] = c.g;
        out[2] = c.b;
        out[3] = 0xFF;
        return;
    }
    std::uint32_t packed = 0;
    if constexpr (Mode == PixelMode::rgb565) packed = r >> 3 | (g >> 2) << 5 | (b >> 3) << 11;
    if constexpr (Mode == PixelMode::rgba5551) packed = r >> 3 | (g >> 3) << 5 | (b >> 3) << 10 | 0x8000;
    if constexpr (Mode == PixelMode::rgba4444) packed = r >> 4 | (g >> 4) << 4 | (b >> 4) << 8 | 0xF000;
    out[0] = static_cast<std::uint8_t>(packed);
    out[1] = static_cast<std::uint8_t>(packed >> 8);
}

template <PixelMode Mode, bool FullRange>
void convert_rows(const YuvFrame& frame, std::uint32_t stride, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                  std::uint32_t h, std::uint8_t* out) {
    constexpr std::uint32_t bpp = bytes_per_pixel(static_cast<std::uint32_t>(Mode));
    const std::size_t width = static_cast<std::size_t>(frame.width);
    const std::size_t chroma_width = frame.chroma_width();
    for (std::uint32_t i = 0; i < h; ++i) {
        const std::uint8_t* luma = frame.y.data() + (y + i) * width + x;
        const std::size_t chroma_row = chroma_width * ((y + i) / 2);
        const std::uint8_t* cb = frame.cb.data() + chroma_row;
        const std::uint8_t* cr = frame.cr.data() + chroma_row;
        std::uint8_t* row = out + static_cast<std::size_t>(stride) * i * bpp;
        for (std::uint32_t j = 0; j < w; ++j) {
            const std::uint32_t c = (x + j) / 2;
            store_pixel<Mode>(row + static_cast<std::size_t>(j) * bpp, ycbcr_to_rgb(luma[j], cb[c], cr[c], FullRange));
        }
    }
}

template <PixelMode Mode>
void convert_mode(const YuvFrame& frame, std::uint32_t stride, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                  std::uint32_t h, std::uint8_t* out) {
    if (frame.full_range) {
        convert_rows<Mode, true>(frame, stride, x, y, w, h, out);
    } else {
        convert_rows<Mode, false>(frame, stride, x, y, w, h, out);
    }
}

}  // namespace

Rgb ycbcr_to_rgb(int y, int cb, int cr, bool full_range) {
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
    return {static_cast<std::uint8_t>(clamp_channel(r)), static_cast<std::uint8_t>(clamp_channel(g)),
            static_cast<std::uint8_t>(clamp_channel(b))};
}

bool YuvFrame::convert(std::uint32_t mode, std::uint32_t stride, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                       std::uint32_t h, std::span<std::uint8_t> out) const {
    if (mode > kLastPixelMode || w == 0 || h == 0 || width <= 0 || height <= 0) return false;
    const std::uint64_t picture_width = static_cast<std::uint64_t>(width);
    const std::uint64_t picture_height = static_cast<std::uint64_t>(height);
    if (std::uint64_t{x} + w > picture_width || std::uint64_t{y} + h > picture_height || stride < w) return false;
    const std::uint64_t chroma_size = std::uint64_t{chroma_width()} * chroma_height();
    if (this->y.size() < picture_width * picture_height || cb.size() < chroma_size || cr.size() < chroma_size) {
        return false;
    }
    const std::uint64_t needed = (std::uint64_t{stride} * (h - 1) + w) * bytes_per_pixel(mode);
    if (out.size() < needed) return false;
    switch (static_cast<PixelMode>(mode)) {
        case PixelMode::rgb565: convert_mode<PixelMode::rgb565>(*this, stride, x, y, w, h, out.data()); break;
        case PixelMode::rgba5551: convert_mode<PixelMode::rgba5551>(*this, stride, x, y, w, h, out.data()); break;
        case PixelMode::rgba4444: convert_mode<PixelMode::rgba4444>(*this, stride, x, y, w, h, out.data()); break;
        case PixelMode::rgba8888: convert_mode<PixelMode::rgba8888>(*this, stride, x, y, w, h, out.data()); break;
    }
    return true;
}

}  // namespace kelvra2::movie
