/*
 * Converts a guest frame buffer into a fixed block of 32-bit pixels and writes such pixels out as
 * a BMP. Callers test a buffer with showable before handing it to convert, which does not repeat
 * that test. convert overwrites the same block each time, and write_capture saves whatever it
 * holds at that moment. Both conversion paths have to yield the same blue-lowest layout, because
 * the capture copies the bytes unchanged.
 */
#include "display/window/frame_image.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "graphics/renderer/pixel_formats.hpp"
#include "graphics/renderer/texture_decoding.hpp"
#include "platform/system/files.hpp"
#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace kelvra2::display {
namespace {

constexpr std::size_t kPixelAlignment = 32;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint16_t kPlanes = 1;
constexpr std::uint16_t kBitsPerPixel = 32;

}  // namespace

std::uint64_t framebuffer_bytes(const Display::Framebuffer& framebuffer) {
    // Widened before multiplying, so a huge guest stride cannot wrap to a small size. A stride of
    // 512 at 4 bytes gives 512 * 4 * 272 = 557056.
    return std::uint64_t{framebuffer.stride} * bytes_per_pixel(framebuffer.format) * kFrameHeight;
}

bool showable(const quennivar::GuestMemory& memory, const Display::Framebuffer& framebuffer) {
    // The format is tested before the range, so the byte size is computed just for accepted
    // formats.
    return framebuffer.address != 0 && framebuffer.stride >= kFrameWidth && framebuffer.format <= kFormat8888 &&
           memory.valid_range(framebuffer.address, framebuffer_bytes(framebuffer));
}

std::uint32_t widen_pixel(std::uint32_t pixel, std::uint32_t format) {
    const std::uint32_t rgba = gpu::expand_ge_pixel(pixel, format);
    // Swaps red and blue and drops alpha: 0xFF332211 becomes 0x00112233.
    return (rgba & 0xFF) << 16 | (rgba & 0xFF00) | ((rgba >> 16) & 0xFF);
}

std::array<std::uint8_t, kBmpHeaderSize> bmp_header(std::uint32_t width, std::uint32_t height) {
    // Fields not stored below stay zero, which for the compression field means uncompressed
    // pixels.
    std::array<std::uint8_t, kBmpHeaderSize> header{};
    header[0] = 'B';
    header[1] = 'M';
    // The sum is 32-bit: 480 x 272 gives 54 + 522240 = 522294, but much larger images would wrap.
    quennivar::store_le32(&header[2], kBmpHeaderSize + width * height * 4);
    quennivar::store_le32(&header[10], kBmpHeaderSize);
    quennivar::store_le32(&header[14], kInfoHeaderSize);
    quennivar::store_le32(&header[18], width);
    // A negative height: the rows run from the top down.
    quennivar::store_le32(&header[22], static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)));
    quennivar::store_le16(&header[26], kPlanes);
    quennivar::store_le16(&header[28], kBitsPerPixel);
    return header;
}

// bgra_rows must hold width * height * 4 bytes to agree with the header; the size is not checked
// here.
void write_bmp(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
               std::span<const std::uint8_t> bgra_rows, const char* failure_text) {
    const auto header = bmp_header(width, height);
    // Header and pixels are joined first so that the file goes out in a single write_named_file
    // call.
    std::vector<std::uint8_t> file(header.begin(), header.end());
    file.insert(file.end(), bgra_rows.begin(), bgra_rows.end());
    const std::error_code error = platform::write_named_file(path, file);
    if (error == platform::FileError::not_writable) {
        throw quennivar::Error(std::string(failure_text) + ": " + path.string() + ": " + error.message());
    }
    if (error) throw quennivar::Error(failure_text);
}

// Memory from std::aligned_alloc has to go back through std::free, not delete[].
void FrameImage::AlignedFree::operator()(std::uint32_t* pixels) const { std::free(pixels); }

FrameImage::FrameImage() {
    // aligned_alloc wants a size that is a multiple of the alignment: 522240 / 32 = 16320. Keep
    // that true if the frame size changes.
    void* block = std::aligned_alloc(kPixelAlignment, std::size_t{kFramePixels} * 4);
    if (block == nullptr) throw std::bad_alloc();
    // Pixels read before the first convert are black rather than indeterminate.
    std::memset(block, 0, std::size_t{kFramePixels} * 4);
    pixels_.reset(static_cast<std::uint32_t*>(block));
}

void FrameImage::convert(const quennivar::GuestMemory& memory, const Display::Framebuffer& framebuffer) {
    const std::uint64_t size = framebuffer_bytes(framebuffer);
    // The range covers whole strides, including the padding right of the visible 480 pixels.
    if (const std::uint8_t* source = memory.host_pointer(framebuffer.address, size)) {
        if (!gpu::convert_framebuffer({source, static_cast<std::size_t>(size)}, framebuffer.stride, kFrameWidth,
                                      kFrameHeight, framebuffer.format, pixels())) {
            throw quennivar::Error("Invalid native framebuffer conversion");
        }
        return;
    }
    // A buffer that runs across the end of one mirror of EDRAM has no single
    // host range: every pixel is read on its own.
    const std::uint32_t pixel_bytes = bytes_per_pixel(framebuffer.format);
    for (std::uint32_t row = 0; row < kFrameHeight; ++row) {
        for (std::uint32_t column = 0; column < kFrameWidth; ++column) {
            // The stride counts pixels, not bytes: with 512 and 2-byte pixels, row 1 starts 1024
            // bytes in.
            const std::uint32_t address = framebuffer.address + (row * framebuffer.stride + column) * pixel_bytes;
            const std::uint32_t pixel =
                pixel_bytes == 4 ? memory.read32_checked(address) : memory.read16_checked(address);
            pixels_[row * kFrameWidth + column] = widen_pixel(pixel, framebuffer.format);
        }
    }
}

void FrameImage::write_capture(const std::filesystem::path& path) const {
    // Viewing the words as bytes gives the blue, green, red order of a BMP on a little-endian
    // host.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pixels_.get());
    write_bmp(path, kFrameWidth, kFrameHeight, {bytes, std::size_t{kFramePixels} * 4},
              "Cannot write framebuffer capture");
}

}  // namespace kelvra2::display
