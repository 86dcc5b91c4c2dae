// The host font at the font library's 18 pixels: the shape of every image
// the library copies into guest buffers, the metrics it reports, and the
// glyphs it falls back to.

#include "platform/glyphs/glyph_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kelvra2::platform {
namespace {

// The sizes and advances expected below were measured at this height; changing it means measuring
// them again.
constexpr std::uint32_t kPixelHeight = 18;

// Opens one source for the whole suite and shares it through a static pointer. The GlyphSourceOpen
// tests below stand apart from this fixture and open their own sources.
class GlyphSourceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string failure;
        // release() hands ownership to the static pointer, so TearDownTestSuite has to delete it.
        // The failure text tells which files were tried if none loads.
        source_ = GlyphSource::open(default_sans_font_paths(), kPixelHeight, &failure).release();
        ASSERT_NE(source_, nullptr) << failure;
    }
    static void TearDownTestSuite() {
        delete source_;
        // Cleared so that no dangling pointer stays behind if the suite is set up again in the
        // same process.
        source_ = nullptr;
    }

    // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A
    // failed render therefore goes on with an empty image instead of reading an empty optional.
    static GlyphImage glyph(std::uint16_t code) {
        const std::optional<GlyphImage> image = source_->render(code);
        EXPECT_TRUE(image.has_value()) << code;
        return image.value_or(GlyphImage{});
    }

    static GlyphSource* source_;
};

GlyphSource* GlyphSourceTest::source_ = nullptr;

// The exact numbers belong to this face, so the name is checked first. The line height is 17 + 4 =
// 21, more than the 18 pixels asked for.
TEST_F(GlyphSourceTest, ServesLiberationSansWithItsMeasuredMetrics) {
    EXPECT_EQ(source_->face_name(), "Liberation Sans Regular");
    const TextMetrics& metrics = source_->metrics();
    EXPECT_EQ(metrics.ascent, 17);
    EXPECT_EQ(metrics.descent, 4);
    EXPECT_EQ(metrics.height, metrics.ascent + metrics.descent);
    EXPECT_EQ(metrics.max_char_width, 20);

    const GlyphImage a = glyph('A');
    EXPECT_EQ(a.black_box_width, 12u);
    EXPECT_EQ(a.black_box_height, 12u);
    EXPECT_EQ(a.advance_x, 12);
    EXPECT_EQ(a.advance_y, 0);
    // A capital stands on the baseline and reaches no higher than the ascent.
    EXPECT_EQ(a.origin_y, static_cast<std::int32_t>(a.black_box_height));
    EXPECT_LE(a.origin_y, metrics.ascent);
}

// The three pitch checks together say that the pitch is the width rounded up to a multiple of
// four: 12 stays 12, 13 becomes 16.
TEST_F(GlyphSourceTest, ImagesHavePaddedRowsAndSixtyFiveLevels) {
    // Gathered over the whole loop, since full coverage is required of at least one glyph, not of
    // each.
    bool full_coverage_seen = false;
    for (const std::uint16_t code : {u'A', u'g', u'i', u'W', u'1', u'.', u'@', u'\u00E9', u'\u00DF'}) {
        SCOPED_TRACE(code);
        const GlyphImage image = glyph(code);
        ASSERT_GT(image.black_box_width, 0u);
        EXPECT_EQ(image.pitch() % 4, 0u);
        EXPECT_GE(image.pitch(), image.black_box_width);
        EXPECT_LT(image.pitch(), image.black_box_width + 4);
        // Fatal because the padding loop below indexes the bitmap by pitch and height.
        ASSERT_EQ(image.bitmap.size(), static_cast<std::size_t>(image.pitch()) * image.black_box_height);
        EXPECT_LE(*std::max_element(image.bitmap.begin(), image.bitmap.end()), kFullCoverage);
        // Anti-aliased: partly covered edges (and solid stems, below).
        full_coverage_seen |= std::count(image.bitmap.begin(), image.bitmap.end(), kFullCoverage) > 0;
        EXPECT_TRUE(std::any_of(image.bitmap.begin(), image.bitmap.end(),
                                [](std::uint8_t level) { return level > 0 && level < kFullCoverage; }));
        // The padding bytes are blank.
        for (std::uint32_t row = 0; row < image.black_box_height; ++row) {
            // Runs only over the columns past the ink, so a glyph 12 wide has none to check.
            for (std::uint32_t column = image.black_box_width; column < image.pitch(); ++column) {
                EXPECT_EQ(image.bitmap[row * image.pitch() + column], 0);
            }
        }
    }
    EXPECT_TRUE(full_coverage_seen);
}

// Blank is a valid result and not a failure: render still returns an image, with an empty bitmap
// and an advance of 5 that moves the pen.
TEST_F(GlyphSourceTest, SpaceHasAnAdvanceAndNoInk) {
    const GlyphImage space = glyph(' ');
    EXPECT_EQ(space.black_box_width, 0u);
    EXPECT_EQ(space.black_box_height, 0u);
    EXPECT_TRUE(space.bitmap.empty());
    EXPECT_EQ(space.advance_x, 5);
}

TEST_F(GlyphSourceTest, CodesWithoutAGlyphGetTheMissingGlyphBox) {
    // U+FFFF is no character; the others are ideographs, kana and an unpaired
    // surrogate, none of which a Latin face carries.
    const GlyphImage missing = glyph(0xFFFF);
    // The box must have ink of its own; otherwise blank images would satisfy the comparisons
    // below.
    ASSERT_GT(missing.black_box_width, 0u);
    ASSERT_FALSE(missing.bitmap.empty());
    for (const std::uint16_t code : {0x65E5, 0x3042, 0xD800}) {
        SCOPED_TRACE(code);
        const GlyphImage image = glyph(code);
        EXPECT_EQ(image.black_box_width, missing.black_box_width);
        EXPECT_EQ(image.black_box_height, missing.black_box_height);
        EXPECT_EQ(image.advance_x, missing.advance_x);
        EXPECT_EQ(image.bitmap, missing.bitmap);
    }
    // Rules out a source that draws the box for every code.
    EXPECT_NE(glyph('A').bitmap, missing.bitmap);
}

// The two files fail in different ways: the first does not exist, the second opens but holds no
// font. The message lists both in the order given.
TEST(GlyphSourceOpen, NamesTheFilesItTriedWhenNoneLoads) {
    const std::array<std::filesystem::path, 2> files = {"/nonexistent/one.ttf", "/dev/null"};
    std::string failure;
    EXPECT_EQ(GlyphSource::open(files, kPixelHeight, &failure), nullptr);
    EXPECT_EQ(failure, "no font file loads: /nonexistent/one.ttf, /dev/null");
    // The string still holds the first message here, so the exact match also shows that a failed
    // open replaces the text and does not append to it.
    EXPECT_EQ(GlyphSource::open({}, kPixelHeight, &failure), nullptr);
    EXPECT_EQ(failure, "no font file loads: none given");

    // The first that loads serves.
    const std::array<std::filesystem::path, 2> fallback = {"/nonexistent/one.ttf", default_sans_font_paths()[0]};
    // The failure argument may be left out. A file that does not load before the good one does not
    // make the open fail.
    const std::unique_ptr<GlyphSource> source = GlyphSource::open(fallback, kPixelHeight);
    ASSERT_NE(source, nullptr);
    // Names the file that loaded, not the first in the list.
    EXPECT_EQ(source->font_file(), default_sans_font_paths()[0]);
}

// Fontconfig's face for Arial comes first, the fixed paths after it; the
// report names the face that serves.
TEST(GlyphSourceOpen, FontconfigFindsTheArialCompatibleFace) {
    // Depends on the host: fontconfig must be set up and Liberation Sans installed.
    const std::optional<std::filesystem::path> found = fontconfig_sans_font();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->filename(), "LiberationSans-Regular.ttf");
    const std::span<const std::filesystem::path> paths = default_sans_font_paths();
    // Fatal, because the next line reads the first element.
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths[0], *found);
    for (const std::filesystem::path& fixed : kFallbackSansFontPaths) {
        // Checks only that each fixed path is present; its place in the list is not tested.
        EXPECT_TRUE(fixed == *found || std::find(paths.begin(), paths.end(), fixed) != paths.end()) << fixed;
    }
    const std::unique_ptr<GlyphSource> source = GlyphSource::open(paths, kPixelHeight);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->face_name(), "Liberation Sans Regular");
    // Opening the list must end at the file fontconfig found, which shows that the first entry
    // loads and no later path was needed.
    EXPECT_EQ(source->font_file(), *found);
}

}  // namespace
}  // namespace kelvra2::platform
