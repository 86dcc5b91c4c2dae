// The window's picture of a guest frame buffer: every pixel format widened as
// the display shows it, the pixel-by-pixel path for a buffer that crosses
// the end of an EDRAM mirror, which buffers can be shown at all, and the
// capture file byte for byte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "display/window/frame_image.hpp"
#include "platform/system/files.hpp"
#include "runtime/error.hpp"
#include "tests/display/window/window_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::test {
namespace {

using display::Display;
using display::FrameImage;

constexpr std::uint32_t kRam = 0x08800000;
constexpr std::uint32_t kStride = 512;

void store_pixel(quennivar::GuestMemory& memory, const Display::Framebuffer& fb, std::uint32_t x, std::uint32_t y,
                 std::uint32_t value) {
    const std::uint32_t address = fb.address + (y * fb.stride + x) * display::bytes_per_pixel(fb.format);
    if (fb.format == display::kFormat8888) {
        memory.write32_checked(address, value);
    } else {
        memory.write16_checked(address, static_cast<std::uint16_t>(value));
    }
}

TEST(FrameImage, WidensEveryFormat) {
    struct Case {
        std::uint32_t format;
        std::uint32_t pixel;
        std::uint32_t shown;  // 0xRRGGBB
    };
    const Case cases[] = {
        {display::kFormat565, 0x001F, 0xFF0000},      {display::kFormat565, 0x07E0, 0x00FF00},
        {display::kFormat565, 0x0001, 0x080000},      {display::kFormat565, 0x0020, 0x000400},
        {display::kFormat565, 0x8000, 0x000083},      {display::kFormat5551, 0x7C00, 0x0000FF},
        {display::kFormat5551, 0x801F, 0xFF0000},  // alpha dropped
        {display::kFormat5551, 0x0020, 0x000800},     {display::kFormat4444, 0x0F00, 0x0000FF},
        {display::kFormat4444, 0xF000, 0x000000},     {display::kFormat4444, 0x0021, 0x112200},
        {display::kFormat8888, 0xAABBCCDD, 0xDDCCBB},
    };
    quennivar::GuestMemory memory(0x2000000);
    FrameImage image;
    for (const Case& c : cases) {
        const Display::Framebuffer fb{kRam, kStride, c.format};
        store_pixel(memory, fb, 0, 0, c.pixel);
        store_pixel(memory, fb, 479, 271, c.pixel);
        store_pixel(memory, fb, 480, 0, 0xFFFF);  // beyond the visible width
        image.convert(memory, fb);
        EXPECT_EQ(image.pixels()[0], c.shown) << c.format << " " << std::hex << c.pixel;
        EXPECT_EQ(image.pixels()[display::kFramePixels - 1], c.shown) << c.format;
        EXPECT_EQ(image.pixels()[1], 0u);
        EXPECT_EQ(display::widen_pixel(c.pixel, c.format), c.shown);
    }
}

// A buffer whose rows run past the end of EDRAM's first mirror has no single
// host range; reading pixel by pixel wraps into the mirror as the hardware
// does and gives what the one-pass conversion gives for the same bytes.
TEST(FrameImage, BufferAcrossTheEdramMirrorMatchesOnePass) {
    quennivar::GuestMemory memory(0x2000000);
    const Display::Framebuffer across{0x041F8000, kStride, display::kFormat8888};
    const Display::Framebuffer in_ram{kRam, kStride, display::kFormat8888};
    ASSERT_EQ(memory.host_pointer(across.address, display::framebuffer_bytes(across)), nullptr);
    ASSERT_TRUE(display::showable(memory, across));
    for (std::uint32_t y = 0; y < 272; y += 3) {
        for (std::uint32_t x = 0; x < 480; x += 7) {
            const std::uint32_t value = (x * 2654435761u) ^ (y << 20);
            store_pixel(memory, across, x, y, value);
            store_pixel(memory, in_ram, x, y, value);
        }
    }
    FrameImage wrapped;
    FrameImage one_pass;
    wrapped.convert(memory, across);
    one_pass.convert(memory, in_ram);
    EXPECT_TRUE(std::equal(wrapped.pixels().begin(), wrapped.pixels().end(), one_pass.pixels().begin()));
    // Row 16 starts 32 KiB in, at the start of the next mirror: EDRAM's
    // first bytes.
    EXPECT_EQ(memory.read32_checked(0x04000000), memory.read32_checked(across.address + 16 * kStride * 4));
}

TEST(FrameImage, ShowableBuffers) {
    quennivar::GuestMemory memory(0x2000000);
    struct Case {
        Display::Framebuffer fb;
        bool showable;
    };
    const Case cases[] = {
        {{kRam, 512, 3}, true},        {{kRam, 480, 0}, true}, {{0, 512, 3}, false},  // no buffer
        {{kRam, 479, 3}, false},                                                      // narrower than the picture
        {{kRam, 512, 4}, false},                                                      // no such format
        {{0x09FB0000, 512, 3}, false},                                                // 272 rows run out of RAM
        {{0x09FB0000, 512, 1}, true},                                                 // half as many bytes fit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display::showable(memory, c.fb), c.showable)
            << std::hex << c.fb.address << " " << std::dec << c.fb.stride << " " << c.fb.format;
    }
}

TEST(FrameImage, CaptureFileByteForByte) {
    TempFolder folder;
    FrameImage image;
    image.pixels()[0] = 0x00112233;
    image.pixels()[display::kFramePixels - 1] = 0x00ABCDEF;
    const auto path = folder.path() / "capture.bmp";
    image.write_capture(path);

    std::vector<std::uint8_t> expected = {
        'B',  'M',  0x36, 0xF8, 0x07, 0x00,        // 54 + 480 * 272 * 4 = 522294
        0,    0,    0,    0,    54,   0,    0, 0,  // reserved, pixel offset
        40,   0,    0,    0,    0xE0, 0x01, 0, 0,  // header size, width 480
        0xF0, 0xFE, 0xFF, 0xFF,                    // height -272: rows from the top
        1,    0,    32,   0,                       // one plane, 32 bits
    };
    expected.resize(54, 0);
    expected.resize(54 + 480 * 272 * 4, 0);
    expected[54] = 0x33;  // blue, green, red, 0
    expected[55] = 0x22;
    expected[56] = 0x11;
    expected[expected.size() - 4] = 0xEF;
    expected[expected.size() - 3] = 0xCD;
    expected[expected.size() - 2] = 0xAB;
    std::vector<std::uint8_t> written;
    ASSERT_FALSE(platform::read_file(path, written));
    EXPECT_EQ(written, expected);
}

TEST(FrameImage, UnwritableCaptureFails) {
    TempFolder folder;
    FrameImage image;
    try {
        image.write_capture(folder.path() / "missing" / "capture.bmp");
        FAIL() << "no error";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Cannot write framebuffer capture");
    }
}

// A capture written to a FIFO, a device or through a link leaves what the
// path names as it was; the capture is the same file wherever it goes.
TEST(FrameImage, CapturesKeepWhatThePathNames) {
    namespace fs = std::filesystem;
    TempFolder folder;
    const fs::path at = folder.path();
    FrameImage image;
    image.pixels()[0] = 0x112233;
    image.write_capture(at / "plain.bmp");
    std::vector<std::uint8_t> expected;
    ASSERT_FALSE(platform::read_file(at / "plain.bmp", expected));
    ASSERT_EQ(expected.size(), display::kBmpHeaderSize + display::kFramePixels * 4);

    // A regular file is replaced, a link to one keeps leading to it.
    fs::create_directories(at / "kept");
    image.write_capture(at / "kept" / "frame.bmp");
    fs::create_symlink("kept/frame.bmp", at / "link.bmp");
    image.pixels()[0] = 0x445566;
    image.write_capture(at / "link.bmp");
    EXPECT_TRUE(fs::is_symlink(at / "link.bmp"));
    std::vector<std::uint8_t> through_link;
    ASSERT_FALSE(platform::read_file(at / "kept" / "frame.bmp", through_link));
    EXPECT_EQ(through_link[display::kBmpHeaderSize], 0x66);

    // A FIFO gets the whole file, as a pipe to an image tool would.
    const fs::path fifo = at / "fifo.bmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    // Held open so that the reader sees no end before the capture is written.
    const int holder = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    std::vector<std::uint8_t> piped;
    std::thread drain([&] {
        std::uint8_t chunk[65536];
        for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) piped.insert(piped.end(), chunk, chunk + n);
    });
    image.pixels()[0] = 0x112233;
    image.write_capture(fifo);
    ::close(holder);
    drain.join();
    ::close(reader);
    EXPECT_EQ(piped, expected);
    EXPECT_TRUE(fs::is_fifo(fifo));

    // A device through a link: /dev/null takes it, /dev/full cannot.
    fs::create_symlink("/dev/null", at / "null.bmp");
    image.write_capture(at / "null.bmp");
    fs::create_symlink("/dev/full", at / "full.bmp");
    EXPECT_EQ(test::error_of([&] { image.write_capture(at / "full.bmp"); }), "Cannot write framebuffer capture");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));

    // A folder is no file: refused with its path.
    fs::create_directories(at / "folder.bmp");
    EXPECT_EQ(test::error_of([&] { image.write_capture(at / "folder.bmp"); }),
              "Cannot write framebuffer capture: " + (at / "folder.bmp").string() +
                  ": not a regular file, FIFO or character device");
    EXPECT_TRUE(fs::is_empty(at / "folder.bmp"));
}

}  // namespace
}  // namespace kelvra2::test
