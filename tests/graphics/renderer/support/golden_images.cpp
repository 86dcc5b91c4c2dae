/*
 * Checks a rendered RGBA image against a stored PNG and reports the outcome as text, where an
 * empty string means a match. compare_with_golden drives the rest: it loads the golden through
 * read_png, compares sizes, then counts pixels beyond the tolerance. On a mismatch it leaves PNGs
 * in the failures folder for inspection, and on a match it deletes those left under the same run
 * name.
 */
#include "tests/graphics/renderer/support/golden_images.hpp"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kelvra2::test {
namespace {

constexpr int kChannels = 4;
constexpr std::uint8_t kOpaque = 255;

// Takes the largest gap in any one channel, not a sum: (10, 20, 30, 255) against (12, 20, 25, 255)
// gives 5. Alpha counts like the colours.
int worst_channel_difference(const std::uint8_t* a, const std::uint8_t* b) {
    int worst = 0;
    for (int channel = 0; channel < kChannels; ++channel)
        worst = std::max(worst, std::abs(int{a[channel]} - int{b[channel]}));
    return worst;
}

}  // namespace

std::optional<RgbaImage> read_png(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::vector<unsigned char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    int width = 0;
    int height = 0;
    int channels = 0;
    // Asking for kChannels makes stb expand grey or RGB files to four bytes per pixel, which the
    // comparison loops rely on.
    unsigned char* pixels =
        stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &width, &height, &channels, kChannels);
    if (pixels == nullptr) return std::nullopt;
    RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                    std::vector<std::uint8_t>(pixels, pixels + std::size_t(width) * height * kChannels)};
    // The vector holds its own copy by now, so stb's buffer can go.
    stbi_image_free(pixels);
    return image;
}

bool write_png(const std::filesystem::path& path, const RgbaImage& image) {
    // The error code overload keeps a directory failure from throwing; it then shows up as a
    // failed write below.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    const int stride = static_cast<int>(image.width) * kChannels;
    return stbi_write_png(path.c_str(), static_cast<int>(image.width), static_cast<int>(image.height), kChannels,
                          image.pixels.data(), stride) != 0;
}

// Both images must have the same dimensions, because one offset indexes both buffers.
RgbaImage difference_image(const RgbaImage& expected, const RgbaImage& actual, int tolerance) {
    RgbaImage difference{actual.width, actual.height, std::vector<std::uint8_t>(actual.pixels.size(), 0)};
    for (std::size_t at = 0; at + kChannels <= actual.pixels.size(); at += kChannels) {
        const int worst = worst_channel_difference(&expected.pixels[at], &actual.pixels[at]);
        std::uint8_t* out = &difference.pixels[at];
        // With a tolerance of 2, a gap of 5 turns red, 1 or 2 turns grey, and 0 stays black.
        if (worst > tolerance) {
            out[0] = kOpaque;
        } else if (worst > 0) {
            out[0] = out[1] = out[2] = 96;
        }
        // The buffer starts zeroed, so without this the pixel would be fully transparent.
        out[3] = kOpaque;
    }
    return difference;
}

std::string compare_with_golden(const std::string& name, const std::string& run, const RgbaImage& actual, int tolerance,
                                const GoldenFolders& folders) {
    const std::filesystem::path golden_path = folders.goldens / (name + ".png");
    const std::filesystem::path actual_path = folders.failures / (run + ".actual.png");
    const std::filesystem::path difference_path = folders.failures / (run + ".difference.png");
    const std::optional<RgbaImage> golden = read_png(golden_path);

    std::ostringstream failure;
    if (!golden) {
        failure << "no golden image " << golden_path.string();
    } else if (golden->width != actual.width || golden->height != actual.height) {
        failure << golden_path.string() << " is " << golden->width << "x" << golden->height << ", the scene "
                << actual.width << "x" << actual.height;
    } else {
        std::size_t pixels_off = 0;
        int worst = 0;
        for (std::size_t at = 0; at + kChannels <= actual.pixels.size(); at += kChannels) {
            const int difference = worst_channel_difference(&golden->pixels[at], &actual.pixels[at]);
            worst = std::max(worst, difference);
            if (difference > tolerance) ++pixels_off;
        }
        if (pixels_off == 0) {
            std::error_code ignored;
            std::filesystem::remove(actual_path, ignored);
            // A file that does not exist is no error here.
            std::filesystem::remove(difference_path, ignored);
            return "";
        }
        failure << run << ": " << pixels_off << " pixels differ from " << golden_path.string() << " by more than "
                << tolerance << " (at most " << worst << ")";
        if (write_png(difference_path, difference_image(*golden, actual, tolerance))) {
            failure << "; difference image: " << difference_path.string();
        }
    }
    // Runs for every kind of failure, including a missing golden, while a difference image needs
    // two images of equal size.
    if (write_png(actual_path, actual)) failure << "; rendered image: " << actual_path.string();
    return failure.str();
}

}  // namespace kelvra2::test
