// Where fontconfig knows no font (its configuration names no folder of
// fonts), the fixed Debian paths still find the face.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/glyphs/glyph_source.hpp"

namespace kelvra2::platform {
namespace {

TEST(GlyphSourceFallback, TheFixedPathsServeWithoutFontconfig) {
    EXPECT_EQ(fontconfig_sans_font(), std::nullopt);
    const std::span<const std::filesystem::path> paths = default_sans_font_paths();
    EXPECT_EQ(std::vector<std::filesystem::path>(paths.begin(), paths.end()),
              std::vector<std::filesystem::path>(kFallbackSansFontPaths.begin(), kFallbackSansFontPaths.end()));
    const std::unique_ptr<GlyphSource> source = GlyphSource::open(paths, 18);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->face_name(), "Liberation Sans Regular");
}

}  // namespace
}  // namespace kelvra2::platform
