/*
 * Finds a sans-serif font on the host and renders single characters from it as gray images with
 * their metrics. default_sans_font_paths builds the list of candidates, with fontconfig's choice
 * in front of the fixed fallbacks, and GlyphSource::open takes the first file from its list that
 * loads as a scalable face at the wanted pixel height. The source keeps that face open for its
 * lifetime, reads the font-wide metrics once on construction, and lets render load one glyph at a
 * time through it.
 */
#include "platform/glyphs/glyph_source.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace kelvra2::platform {
namespace {

// 26.6 fixed point of FreeType's metrics.
constexpr FT_Pos kOnePixel = 64;

// Drops the fraction towards zero, which loses nothing for values already on the pixel grid: -320
// gives -5.
std::int32_t whole_pixels(FT_Pos value) { return static_cast<std::int32_t>(value / kOnePixel); }

// Rounds to the nearest pixel, halves upwards: 95 gives 1 and 96 gives 2. The shift rounds down
// for negative values too, so -96 gives -1 and -100 gives -2.
std::int32_t rounded_pixels(FT_Pos value) { return static_cast<std::int32_t>((value + kOnePixel / 2) >> 6); }

// The families fontconfig knows as metric-compatible with Arial: Debian's
// Liberation Sans among them.
constexpr std::array<std::string_view, 4> kArialMetricFamilies = {"Arial", "Liberation Sans", "Arimo", "Albany AMT"};

// FreeType's 256 coverage steps to the 65 of a gray-level glyph image.
std::uint8_t coverage_level(std::uint8_t value) {
    // Adding 127 before the division rounds to the nearest level instead of down. With a full
    // coverage of 64, 255 gives 64, 2 gives 1 and 1 gives 0.
    return static_cast<std::uint8_t>((value * kFullCoverage + 127) / 255);
}

}  // namespace

// Owns a FreeType library and the one face opened in it. Either may still be null when opening
// stopped part way.
struct GlyphSource::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;

    Face() = default;
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    ~Face() {
        // The face goes first: closing the library also frees its faces, and the pointer would
        // then be dead.
        if (face != nullptr) FT_Done_Face(face);
        if (library != nullptr) FT_Done_FreeType(library);
    }
};

std::optional<std::filesystem::path> fontconfig_sans_font() {
    // A configuration of its own, released here: nothing of fontconfig stays
    // behind in the process.
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) return std::nullopt;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("Arial"));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // The configuration's substitution rules and then the defaults must be applied before the
    // match, as FcFontMatch expects a completed pattern.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);

    std::optional<std::filesystem::path> found;
    FcChar8* family = nullptr;
    FcChar8* file = nullptr;
    int index = 0;
    // Fontconfig always offers some face; only one with Arial's metrics will
    // do, and only the first face of its file, the one the glyph source opens.
    if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
        FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch || index == 0)) {
        const std::string_view name(reinterpret_cast<const char*>(family));
        // Compares the exact spelling of the first family name the match lists. Any other family
        // leaves the result empty, and the caller keeps to its fallback paths.
        if (std::find(kArialMetricFamilies.begin(), kArialMetricFamilies.end(), name) != kArialMetricFamilies.end()) {
            found = std::filesystem::path(reinterpret_cast<const char*>(file));
        }
    }
    // The family and file strings belong to the match, so the path was copied out above before
    // this releases them.
    if (match != nullptr) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return found;
}

std::span<const std::filesystem::path> default_sans_font_paths() {
    // Built on the first call and kept for the life of the process, so the returned span stays
    // valid and fontconfig is asked once. Fonts installed later are not noticed.
    static const std::vector<std::filesystem::path> paths = [] {
        std::vector<std::filesystem::path> list(kFallbackSansFontPaths.begin(), kFallbackSansFontPaths.end());
        if (const std::optional<std::filesystem::path> found = fontconfig_sans_font()) {
            // Removes the found file from the fallbacks before putting it in front, so it is not
            // tried twice: A, B, C with B found becomes B, A, C.
            std::erase(list, *found);
            list.insert(list.begin(), *found);
        }
        return list;
    }();
    return paths;
}

std::unique_ptr<GlyphSource> GlyphSource::open(std::span<const std::filesystem::path> font_files,
                                               std::uint32_t pixel_height, std::string* failure) {
    std::string tried;
    for (const std::filesystem::path& file : font_files) {
        // Each candidate gets a fresh library and face, and a failed one releases both when the
        // loop moves on.
        auto face = std::make_unique<Face>();
        // Without FreeType no other file could load either, so this ends the search instead of
        // trying the next.
        if (FT_Init_FreeType(&face->library) != 0) {
            if (failure != nullptr) *failure = "FreeType did not start";
            return nullptr;
        }
        // The order matters: the face may be inspected only after it has opened. A width of 0
        // tells FreeType to use the height for both.
        if (FT_New_Face(face->library, file.c_str(), 0, &face->face) != 0 || !FT_IS_SCALABLE(face->face) ||
            FT_Set_Pixel_Sizes(face->face, 0, pixel_height) != 0) {
            tried += (tried.empty() ? "" : ", ") + file.string();
            continue;
        }
        return std::unique_ptr<GlyphSource>(new GlyphSource(std::move(face), file));
    }
    // The failure text is written only when nothing opened; if a later file loads, the names of
    // those skipped are dropped.
    if (failure != nullptr) *failure = "no font file loads: " + (tried.empty() ? std::string("none given") : tried);
    return nullptr;
}

GlyphSource::GlyphSource(std::unique_ptr<Face> face, std::filesystem::path font_file)
    : face_(std::move(face)), font_file_(std::move(font_file)) {
    // A hinted scalable face reports its size metrics already on the pixel
    // grid: the ascender rounded up, the descender down.
    const FT_Size_Metrics& size = face_->face->size->metrics;
    metrics_.ascent = whole_pixels(size.ascender);
    // FreeType gives the descender as negative below the baseline, and the sign is turned so that
    // both parts add up to the height: 960 and -256 give an ascent of 15, a descent of 4 and a
    // height of 19.
    metrics_.descent = -whole_pixels(size.descender);
    metrics_.height = metrics_.ascent + metrics_.descent;
    metrics_.max_char_width = rounded_pixels(size.max_advance);
    // FreeType may leave either name null, so both are tested before they are made into strings.
    face_name_ = face_->face->family_name != nullptr ? face_->face->family_name : "unnamed";
    if (face_->face->style_name != nullptr) face_name_ += std::string(" ") + face_->face->style_name;
}

GlyphSource::~GlyphSource() = default;

// Although const, this loads into the face's single glyph slot and so overwrites the glyph before
// it. Calls on one source must not overlap, and the result is copied out of the slot before
// returning.
std::optional<GlyphImage> GlyphSource::render(std::uint16_t code) const {
    FT_Face face = face_->face;
    // Index 0 is the face's missing-glyph box.
    const FT_UInt index = FT_Get_Char_Index(face, code);
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0) return std::nullopt;
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return std::nullopt;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    // Only gray bitmaps hold one coverage byte per pixel, as the copy below expects. An empty
    // bitmap has no pixels to read, so its mode does not matter.
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.rows != 0) return std::nullopt;

    GlyphImage image;
    image.black_box_width = bitmap.width;
    image.black_box_height = bitmap.rows;
    image.origin_x = slot->bitmap_left;
    image.origin_y = slot->bitmap_top;
    image.advance_x = static_cast<std::int16_t>(rounded_pixels(slot->advance.x));
    image.advance_y = static_cast<std::int16_t>(rounded_pixels(slot->advance.y));
    // A blank such as the space still has an advance, so it is returned as an image without
    // pixels, not as a failure. Both sides are zeroed even if only one was.
    if (bitmap.width == 0 || bitmap.rows == 0) {
        image.black_box_width = 0;
        image.black_box_height = 0;
        return image;
    }
    // The target has its own row length, which may differ from FreeType's. Filling with zeros
    // first leaves any bytes beyond the glyph's width blank.
    const std::uint32_t pitch = image.pitch();
    image.bitmap.assign(static_cast<std::size_t>(pitch) * bitmap.rows, 0);
    for (std::uint32_t row = 0; row < bitmap.rows; ++row) {
        // A negative pitch stores the rows bottom-up.
        const std::ptrdiff_t source_row =
            bitmap.pitch >= 0 ? static_cast<std::ptrdiff_t>(row) : static_cast<std::ptrdiff_t>(bitmap.rows - 1 - row);
        const unsigned char* source = bitmap.buffer + source_row * std::abs(bitmap.pitch);
        std::uint8_t* target = image.bitmap.data() + static_cast<std::size_t>(row) * pitch;
        for (std::uint32_t column = 0; column < bitmap.width; ++column) target[column] = coverage_level(source[column]);
    }
    return image;
}

}  // namespace kelvra2::platform
