#pragma once
// Gray-level glyph images and text metrics of one host font at one pixel
// size, drawn by FreeType: the host's stand-in for a system font renderer.
// Every image comes as the font library wants it: 65 coverage levels (0 to
// 64) per pixel, rows padded to a multiple of four bytes, top row first.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvra2::platform {

// Whole pixels, rounded outward as a renderer that hints to the pixel grid
// reports them; height is always ascent plus descent.
struct TextMetrics {
    std::int32_t height = 0;
    std::int32_t ascent = 0;   // baseline to the top of the tallest glyph
    std::int32_t descent = 0;  // baseline to the bottom of the lowest, positive
    std::int32_t max_char_width = 0;
};

struct GlyphImage {
    std::uint32_t black_box_width = 0;
    std::uint32_t black_box_height = 0;
    std::int32_t origin_x = 0;  // pen position to the black box's left edge
    std::int32_t origin_y = 0;  // baseline to the black box's top edge, upward
    std::int16_t advance_x = 0;
    std::int16_t advance_y = 0;
    // black_box_height rows of pitch() bytes, levels 0 to 64; empty for a
    // glyph without ink, such as the space, which still has an advance.
    std::vector<std::uint8_t> bitmap;

    std::uint32_t pitch() const { return (black_box_width + 3) & ~std::uint32_t{3}; }
};

inline constexpr std::uint8_t kFullCoverage = 64;

// Where Debian installs the regular sans-serif face, metric-compatible with
// Arial, that stands in for the PSP's fonts.
inline const std::array<std::filesystem::path, 2> kFallbackSansFontPaths = {
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
};

// The file of the regular face fontconfig finds for Arial when it is one of
// the faces with Arial's metrics (Liberation Sans on Debian); nothing when
// fontconfig finds none.
std::optional<std::filesystem::path> fontconfig_sans_font();

// The face fontconfig finds, then the fixed paths; asked once per process.
std::span<const std::filesystem::path> default_sans_font_paths();

class GlyphSource {
public:
    // The first of the font files that loads, at pixel_height pixels to the
    // em; null when none does, with the reason in failure when given.
    static std::unique_ptr<GlyphSource> open(std::span<const std::filesystem::path> font_files,
                                             std::uint32_t pixel_height, std::string* failure = nullptr);
    ~GlyphSource();
    GlyphSource(const GlyphSource&) = delete;
    GlyphSource& operator=(const GlyphSource&) = delete;

    const TextMetrics& metrics() const { return metrics_; }
    // "<family> <style>" of the face that serves, e.g. "Liberation Sans Regular".
    const std::string& face_name() const { return face_name_; }
    const std::filesystem::path& font_file() const { return font_file_; }

    // The glyph of one UTF-16 code unit; a code the face has no glyph for
    // (an unpaired surrogate included) gets the face's missing-glyph box.
    // Nothing when the renderer fails.
    std::optional<GlyphImage> render(std::uint16_t code) const;

private:
    struct Face;
    GlyphSource(std::unique_ptr<Face> face, std::filesystem::path font_file);

    std::unique_ptr<Face> face_;
    TextMetrics metrics_;
    std::string face_name_;
    std::filesystem::path font_file_;
};

}  // namespace kelvra2::platform
