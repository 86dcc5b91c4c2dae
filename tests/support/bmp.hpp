#pragma once
// The BMP files the captures write, read back pixel by pixel.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/system/files.hpp"
#include "runtime/bytes.hpp"

namespace kelvra2::test {

// A 32-bit top-down BMP as the captures write it.
struct Bmp {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // 0x00RRGGBB of a pixel (alpha left out).
    std::uint32_t rgb(std::uint32_t x, std::uint32_t y) const {
        const std::size_t at = 54 + (std::size_t{y} * width + x) * 4;
        return std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 1]} << 8 | bytes[at];
    }
    std::uint8_t alpha(std::uint32_t x, std::uint32_t y) const {
        return bytes[54 + (std::size_t{y} * width + x) * 4 + 3];
    }
};

// The capture at path, or nothing when it is missing or not such a BMP.
inline std::optional<Bmp> read_bmp(const std::filesystem::path& path) {
    Bmp bmp;
    if (platform::read_file(path, bmp.bytes) || bmp.bytes.size() < 54) return std::nullopt;
    bmp.width = quennivar::load_le32(&bmp.bytes[18]);
    const auto height = static_cast<std::int32_t>(quennivar::load_le32(&bmp.bytes[22]));
    if (height >= 0) return std::nullopt;  // the captures run from the top
    bmp.height = static_cast<std::uint32_t>(-height);
    if (bmp.bytes.size() != 54 + std::size_t{bmp.width} * bmp.height * 4) return std::nullopt;
    return bmp;
}

}  // namespace kelvra2::test
