// The comparison of the scene goldens: PNG files that round-trip the frame
// buffer's bytes, and a failure that leaves pictures to look at.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/graphics/renderer/support/golden_images.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::test {
namespace {

namespace fs = std::filesystem;

// Eight pixels with low, differing alpha values, from 0 to 49. An image path that drops or
// premultiplies alpha would change their bytes.
RgbaImage checkerboard() {
    RgbaImage image{4, 2, {}};
    for (std::uint32_t i = 0; i < image.width * image.height; ++i) {
        const std::uint8_t v = (i % 2) != 0 ? 200 : 10;
        // The largest index is 7, so 30 x 7 = 210 still fits a byte.
        image.pixels.insert(image.pixels.end(), {v, std::uint8_t(255 - v), std::uint8_t(i * 30), std::uint8_t(i * 7)});
    }
    return image;
}

TEST(GoldenImages, PngKeepsEveryByteAlphaIncluded) {
    TempFolder folder;
    const RgbaImage image = checkerboard();
    // The test does not create the folder "deeper", so write_png has to make it.
    ASSERT_TRUE(write_png(folder.path() / "deeper" / "board.png", image));
    const std::optional<RgbaImage> read = read_png(folder.path() / "deeper" / "board.png");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->width, 4u);
    EXPECT_EQ(read->height, 2u);
    EXPECT_EQ(read->pixels, image.pixels);
    // A file that does not exist gives an empty optional, not an exception.
    EXPECT_EQ(read_png(folder.path() / "missing.png"), std::nullopt);
}

TEST(GoldenImages, AMismatchWritesTheRenderedAndTheDifferenceImage) {
    TempFolder folder;
    const GoldenFolders folders{folder.path() / "goldens", folder.path() / "build" / "golden_failures"};
    ASSERT_TRUE(write_png(folders.goldens / "board.png", checkerboard()));
    // A match is reported as an empty string, here with a tolerance of 0.
    EXPECT_EQ(compare_with_golden("board", "board", checkerboard(), 0, folders), "");

    RgbaImage rendered = checkerboard();
    // Four bytes per pixel: index 4 is pixel 1's red, going from 200 to 203, and index 27 is pixel
    // 6's alpha, going from 42 to 51.
    rendered.pixels[4 * 1 + 0] += 3;  // pixel 1 within a tolerance of 3
    rendered.pixels[4 * 6 + 3] += 9;  // pixel 6 beyond it, in alpha only
    // The failure images take the second name passed to the comparison, while the golden is found
    // by the first, so variants of a scene can share one golden.
    const fs::path actual = folders.failures / "board.scale2.actual.png";
    const fs::path difference = folders.failures / "board.scale2.difference.png";
    // Only pixel 6 is counted, since a difference equal to the tolerance still passes; the 9 is
    // its alpha difference.
    EXPECT_EQ(compare_with_golden("board", "board.scale2", rendered, 3, folders),
              "board.scale2: 1 pixels differ from " + (folders.goldens / "board.png").string() +
                  " by more than 3 (at most 9); difference image: " + difference.string() +
                  "; rendered image: " + actual.string());
    EXPECT_EQ(read_png(actual)->pixels, rendered.pixels);
    const RgbaImage shown = *read_png(difference);
    // Copies out the four channel bytes of pixel i.
    auto pixel = [&](std::size_t i) {
        return std::vector<std::uint8_t>(shown.pixels.begin() + 4 * i, shown.pixels.begin() + 4 * i + 4);
    };
    // Equal pixels are opaque black, although pixel 0 has an alpha of 0 in both inputs.
    EXPECT_EQ(pixel(0), (std::vector<std::uint8_t>{0, 0, 0, 255}));
    // A difference within the tolerance shows as grey and one beyond it as red, even when it is in
    // alpha alone.
    EXPECT_EQ(pixel(1), (std::vector<std::uint8_t>{96, 96, 96, 255}));
    EXPECT_EQ(pixel(6), (std::vector<std::uint8_t>{255, 0, 0, 255}));

    // A later match clears the images of the failure.
    EXPECT_EQ(compare_with_golden("board", "board.scale2", checkerboard(), 3, folders), "");
    // Both files were read above, so their absence shows that the matching call removed them.
    EXPECT_FALSE(fs::exists(actual));
    EXPECT_FALSE(fs::exists(difference));

    // Without a golden the rendered image is still there to be looked at.
    const std::string missing = compare_with_golden("new_scene", "new_scene", rendered, 0, folders);
    // The message names the path where the golden was looked for and where the rendered image was
    // saved.
    EXPECT_EQ(missing, "no golden image " + (folders.goldens / "new_scene.png").string() +
                           "; rendered image: " + (folders.failures / "new_scene.actual.png").string());
}

}  // namespace
}  // namespace kelvra2::test
