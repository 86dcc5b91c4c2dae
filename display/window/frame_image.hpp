#pragma once
// The displayed PSP frame as the window keeps it: the 480 x 272 visible part
// of the guest frame buffer converted to 32-bit pixels (blue in the low byte,
// then green, red and a zero byte), rows from the top; and the capture file
// of it, an uncompressed 32-bit BMP whose rows run from the top.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "display/display.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::display {

inline constexpr std::uint32_t kFrameWidth = kDisplayWidth;
inline constexpr std::uint32_t kFrameHeight = kDisplayHeight;
inline constexpr std::uint32_t kFramePixels = kFrameWidth * kFrameHeight;
inline constexpr std::uint32_t kBmpHeaderSize = 54;  // file header and information header

// The bytes the 272 rows of a frame buffer span.
std::uint64_t framebuffer_bytes(const Display::Framebuffer& framebuffer);

// Whether a frame buffer can be shown: an address, a stride of at least 480
// pixels, a known format, and 272 rows inside guest memory.
bool showable(const quennivar::GuestMemory& memory, const Display::Framebuffer& framebuffer);

// One guest pixel of a format as red << 16 | green << 8 | blue: 5-bit
// channels widen to v * 255 / 31, 6-bit to v * 255 / 63, 4-bit to v * 17;
// alpha is dropped.
std::uint32_t widen_pixel(std::uint32_t pixel, std::uint32_t format);

// The 54 bytes before the pixels of a BMP of width x height 32-bit pixels
// stored from the top row down.
std::array<std::uint8_t, kBmpHeaderSize> bmp_header(std::uint32_t width, std::uint32_t height);

// Writes a BMP file whole or not at all (a reader never sees half of one),
// leaving what the path names what it was (platform::write_named_file): a
// FIFO or a device such as /dev/stdout gets the file written into it, a
// link to a file keeps leading to the new file. Throws quennivar::Error
// with failure_text when it cannot be written, followed by ": ", the path
// and the reason when the path names nothing a file can be written to.
void write_bmp(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
               std::span<const std::uint8_t> bgra_rows, const char* failure_text);

class FrameImage {
public:
    FrameImage();

    // Converts the visible part of a showable frame buffer: in one pass when
    // it lies in one region of guest memory, else pixel by pixel with
    // checked reads. Throws quennivar::Error "Invalid native framebuffer
    // conversion" when the one-pass conversion refuses it.
    void convert(const quennivar::GuestMemory& memory, const Display::Framebuffer& framebuffer);

    std::span<const std::uint32_t> pixels() const { return {pixels_.get(), kFramePixels}; }
    std::span<std::uint32_t> pixels() { return {pixels_.get(), kFramePixels}; }
    static constexpr std::uint32_t row_pitch() { return kFrameWidth * 4; }

    // The capture file of the current pixels. Throws quennivar::Error
    // "Cannot write framebuffer capture".
    void write_capture(const std::filesystem::path& path) const;

private:
    struct AlignedFree {
        void operator()(std::uint32_t* pixels) const;
    };
    // 32-byte aligned, allocated once.
    std::unique_ptr<std::uint32_t[], AlignedFree> pixels_;
};

}  // namespace kelvra2::display
