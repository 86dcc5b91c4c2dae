#pragma once
// Golden images of the renderer's scene tests, stored as PNG so that a
// reader can look at them, and the comparison that explains a failure with
// pictures: the image the test rendered and a difference image, written into
// the build folder and named in the failure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvra2::test {

// Rows from the top, four bytes a pixel in memory order (for the GE's 8:8:8:8
// frame buffers: red, green, blue, alpha).
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Nothing when the file is missing or no PNG.
std::optional<RgbaImage> read_png(const std::filesystem::path& path);
// Creates the folder when needed; false when the file cannot be written.
bool write_png(const std::filesystem::path& path, const RgbaImage& image);

// Per pixel: black where both images agree, a dim gray where they differ
// within the tolerance, and red where they differ by more. The images have
// the same size.
RgbaImage difference_image(const RgbaImage& expected, const RgbaImage& actual, int tolerance);

// Where a comparison finds its golden and leaves the images of a failure.
struct GoldenFolders {
    std::filesystem::path goldens;
    std::filesystem::path failures;
};

// Compares actual with the golden <name>.png, channel by channel within
// tolerance. Empty when it matches (and images an earlier failure of the
// same run left are removed); otherwise the failure, which names the images
// it wrote: <run>.actual.png and <run>.difference.png, where run names this
// comparison (the scene, or the scene at another render scale).
std::string compare_with_golden(const std::string& name, const std::string& run, const RgbaImage& actual, int tolerance,
                                const GoldenFolders& folders);

}  // namespace kelvra2::test
