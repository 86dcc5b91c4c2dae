/*
 * Turns a rectangle of a planar 4:2:0 picture into packed guest pixels. YuvFrame::convert makes
 * every check up front, then picks a template instance by pixel mode and convert_mode picks one by
 * colour range. The row loop in convert_rows indexes planes and output without bounds checks, so
 * it relies on being reached through convert. Nothing is written until all checks have passed.
 */
#include "media/movie/yuv_frame.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "runtime/bytes.hpp"

namespace kelvra2::movie {
namespace {

// One converted pixel in the guest's format, red in the lowest bits.
template <PixelMode Mode>
std::uint32_t pack_pixel(Rgb c) {
    // Narrow formats drop the low bits of each channel without rounding, and formats with alpha
    // get it fully set. In rgb565, (255, 128, 0) becomes 31 | 32 << 5 = 0x041F.
    const std::uint32_t r = c.r, g = c.g, b = c.b;
    if constexpr (Mode == PixelMode::rgb565) return r >> 3 | (g >> 2) << 5 | (b >> 3) << 11;
    if constexpr (Mode == PixelMode::rgba5551) return r >> 3 | (g >> 3) << 5 | (b >> 3) << 10 | 0x8000;
    if constexpr (Mode == PixelMode::rgba4444) return r >> 4 | (g >> 4) << 4 | (b >> 4) << 8 | 0xF000;
    return r | g << 8 | b << 16 | 0xFF000000u;
}

// Every row of the rectangle. The mode and range are fixed per call, and
// each row's chroma is first spread to one sample per pixel, so that the
// loop over a row is plain arithmetic on consecutive samples.
template <PixelMode Mode, bool FullRange>
void convert_rows(const YuvFrame& frame, std::uint32_t stride, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                  std::uint32_t h, std::uint8_t* out) {
    constexpr std::uint32_t bpp = bytes_per_pixel(static_cast<std::uint32_t>(Mode));
    const std::size_t width = static_cast<std::size_t>(frame.width);
    const std::size_t chroma_width = frame.chroma_width();
    std::vector<std::uint8_t> cb_row(w);
    std::vector<std::uint8_t> cr_row(w);
    std::vector<std::uint32_t> pixels(w);
    for (std::uint32_t i = 0; i < h; ++i) {
        const std::uint8_t* luma = frame.y.data() + (y + i) * width + x;
        // Two picture rows share one chroma row: rows 6 and 7 both read chroma row 3.
        const std::size_t chroma_row = chroma_width * ((y + i) / 2);
        const std::uint8_t* cb = frame.cb.data() + chroma_row;
        const std::uint8_t* cr = frame.cr.data() + chroma_row;
        for (std::uint32_t j = 0; j < w; ++j) {
            // Halving the absolute column keeps an odd x in step with the chroma grid: x = 3 reads
            // samples 1, 2, 2, 3, 3.
            cb_row[j] = cb[(x + j) / 2];
            cr_row[j] = cr[(x + j) / 2];
        }
        for (std::uint32_t j = 0; j < w; ++j) {
            pixels[j] = pack_pixel<Mode>(ycbcr_to_rgb(luma[j], cb_row[j], cr_row[j], FullRange));
        }
        // The stride counts pixels, hence the factor bpp.
        std::uint8_t* row = out + static_cast<std::size_t>(stride) * i * bpp;
        if constexpr (bpp == 4) {
            // On a little-endian host the packed words already have the guest's byte order, so the
            // row can be copied whole.
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(row, pixels.data(), std::size_t{w} * 4);
            } else {
                for (std::uint32_t j = 0; j < w; ++j) quennivar::store_le32(row + std::size_t{j} * 4, pixels[j]);
            }
        } else {
            for (std::uint32_t j = 0; j < w; ++j) {
                quennivar::store_le16(row + std::size_t{j} * 2, static_cast<std::uint16_t>(pixels[j]));
            }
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

bool YuvFrame::convert(std::uint32_t mode, std::uint32_t stride, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                       std::uint32_t h, std::span<std::uint8_t> out) const {
    // The mode must be checked here: bytes_per_pixel gives 2 for an unknown one, and the switch
    // below has no default, so it would report success with nothing written.
    if (mode > kLastPixelMode || w == 0 || h == 0 || width <= 0 || height <= 0) return false;
    const std::uint64_t picture_width = static_cast<std::uint64_t>(width);
    const std::uint64_t picture_height = static_cast<std::uint64_t>(height);
    // The sums are 64-bit so that a huge x cannot wrap past the test: 0xFFFFFFF0 + 32 would be 16
    // in 32 bits.
    if (std::uint64_t{x} + w > picture_width || std::uint64_t{y} + h > picture_height || stride < w) return false;
    const std::uint64_t chroma_size = std::uint64_t{chroma_width()} * chroma_height();
    // The parameter y hides the luma plane, hence this->y. A 480 x 272 picture needs 130,560 luma
    // bytes and 32,640 in each chroma plane.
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
