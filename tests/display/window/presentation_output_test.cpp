// The presentation output on the headless context, read back through its own
// output capture: the picture letterboxed for every aspect mode, nearest and
// linear filtering, the renderer's wider scaled copy, panels, the frame-time
// ring, the overlay's scale and a minimised surface.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "display/window/frame_image.hpp"
#include "display/window/presentation_output.hpp"
#include "tests/display/window/window_test_support.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::test {
namespace {

using display::HostSettings;
using display::OffscreenSurface;
using display::PresentationOutput;

constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kBlack = 0x000000;

// Pixels are 0xRRGGBB with the top byte left at zero, so any alpha of 255 found in a capture comes
// from the output and not from the frame.
std::vector<std::uint32_t> filled_frame(std::uint32_t rgb) {
    return std::vector<std::uint32_t>(display::kFramePixels, rgb);
}

// Records what the output asks of its overlay.
class RecordingOverlay final : public display::OverlayLayer {
public:
    bool settings_open() const override { return open; }
    void toggle_settings(const HostSettings&) override { open = !open; }
    void set_show_performance(bool) override {}
    void set_status(std::string text) override { status = std::move(text); }
    bool handle_event(const platform::WindowEvent&) override { return true; }
    // Hands back whatever the test stored in result, so a test can tell an answer that came
    // through the overlay from a default one. The HDR text is copied into a string so it can still
    // be checked after the call.
    display::OverlayResult build(const display::OverlayFrame& frame) override {
        ++builds;
        last_scale = frame.ui_scale;
        last_hdr_status = std::string(frame.hdr_status);
        last_width = frame.width;
        return result;
    }
    void draw(gpu::Device&) override { ++draws; }

    bool open = false;
    std::string status;
    int builds = 0;
    int draws = 0;
    float last_scale = 0.0f;
    std::string last_hdr_status;
    std::uint32_t last_width = 0;
    display::OverlayResult result;
};

class PresentationOutputTest : public GlSuite {
protected:
    // Presents one frame and returns its output capture.
    Bmp capture(PresentationOutput& output, const std::vector<std::uint32_t>& pixels, const HostSettings& settings,
                const gpu::Texture* scaled_view = nullptr) {
        // A new name for every capture, so that a present that writes nothing makes read_bmp fail
        // instead of finding the picture of an earlier call.
        const auto path = folder_.path() / ("capture" + std::to_string(++captures_) + ".bmp");
        // The request has to come before present, because present is what writes the file; the BMP
        // can be read as soon as it returns.
        output.request_output_capture(path);
        output.present(pixels, settings, true, scaled_view);
        std::optional<Bmp> bmp = read_bmp(path);
        EXPECT_TRUE(bmp.has_value());
        // A failed read is already recorded by the EXPECT above; the empty Bmp only lets the
        // caller carry on to its own checks.
        return bmp.value_or(Bmp{});
    }

    TempFolder folder_;
    int captures_ = 0;
};

// A red picture on a 960 x 360 output: the columns (or rows) around each
// edge of where the aspect mode puts it.
TEST_F(PresentationOutputTest, LetterboxesForEveryAspect) {
    struct Case {
        std::uint32_t aspect;
        std::uint32_t x, y, width, height;
    };
    // Each picture takes the full height unless that makes it too wide. Native is 480:272, so 360
    // rows give 360 * 480 / 272 = 635 columns, and (960 - 635) / 2 puts it at 162. 32:9 would need
    // 1280 columns, so the width decides instead: 960 * 9 / 32 = 270 rows, starting at 45.
    const Case cases[] = {
        {display::kAspectNative, 162, 0, 635, 360}, {display::kAspect16x9, 160, 0, 640, 360},
        {display::kAspectStretch, 0, 0, 960, 360},  {display::kAspect21x9, 60, 0, 840, 360},
        {display::kAspect4x3, 240, 0, 480, 360},    {display::kAspect16x10, 192, 0, 576, 360},
        {display::kAspect32x9, 0, 45, 960, 270},
    };
    OffscreenSurface surface({960, 360});
    PresentationOutput output(*device(), surface);
    const std::vector<std::uint32_t> red = filled_frame(kRed);
    // One output serves all the cases, so this also checks that a changed aspect takes effect on
    // the next frame and that no red from a wider picture stays behind in the bars.
    for (const Case& c : cases) {
        HostSettings settings;
        settings.aspect = c.aspect;
        const Bmp bmp = capture(output, red, settings);
        ASSERT_EQ(bmp.width, 960u);
        ASSERT_EQ(bmp.height, 360u);
        const std::uint32_t middle_y = c.y + c.height / 2;
        const std::uint32_t middle_x = c.x + c.width / 2;
        EXPECT_EQ(bmp.rgb(c.x, middle_y), kRed) << c.aspect;
        // The last column inside the picture. For native that is 162 + 635 - 1 = 796, and the bar
        // has to start at 797.
        EXPECT_EQ(bmp.rgb(c.x + c.width - 1, middle_y), kRed) << c.aspect;
        EXPECT_EQ(bmp.rgb(middle_x, c.y), kRed) << c.aspect;
        EXPECT_EQ(bmp.rgb(middle_x, c.y + c.height - 1), kRed) << c.aspect;
        // Black bars beyond the picture, where there are any.
        const std::uint32_t left = c.x > 0 ? bmp.rgb(c.x - 1, middle_y) : kBlack;
        const std::uint32_t right = c.x + c.width < 960 ? bmp.rgb(c.x + c.width, middle_y) : kBlack;
        const std::uint32_t top = c.y > 0 ? bmp.rgb(middle_x, c.y - 1) : kBlack;
        const std::uint32_t bottom = c.y + c.height < 360 ? bmp.rgb(middle_x, c.y + c.height) : kBlack;
        // A side without a bar contributes kBlack, so the OR is zero only if every bar pixel that
        // was sampled is black.
        EXPECT_EQ(left | right | top | bottom, kBlack) << c.aspect;
        EXPECT_EQ(bmp.alpha(middle_x, middle_y), 255);
    }
    EXPECT_EQ(output.presentation_count(), std::size(cases));
    EXPECT_EQ(surface.shown_count(), std::size(cases));
}

// White left half, black right half, shown twice as large: nearest keeps
// the edge sharp, linear blends the two columns at it.
TEST_F(PresentationOutputTest, NearestAndLinearFiltering) {
    std::vector<std::uint32_t> pixels(display::kFramePixels, 0);
    for (std::uint32_t y = 0; y < 272; ++y) {
        for (std::uint32_t x = 0; x < 240; ++x) pixels[y * 480 + x] = 0xFFFFFF;
    }
    // Exactly twice 480 x 272, so source column 239, the last white one, covers output columns 478
    // and 479, and black column 240 covers 480 and 481.
    OffscreenSurface surface({960, 544});
    PresentationOutput output(*device(), surface);
    HostSettings settings;
    settings.filter = display::kFilterNearest;
    const Bmp nearest = capture(output, pixels, settings);
    EXPECT_EQ(nearest.rgb(479, 272), 0xFFFFFFu);
    EXPECT_EQ(nearest.rgb(480, 272), kBlack);
    settings.filter = display::kFilterLinear;
    const Bmp linear = capture(output, pixels, settings);
    // The picture is grey, so the blue byte stands for all three channels. The centre of output
    // column 479 falls at source position 239.75, between texel centres 239.5 and 240.5, which
    // gives about three quarters white (191); column 480 mirrors it at about one quarter (64).
    const std::uint32_t left = linear.rgb(479, 272) & 0xFF;
    const std::uint32_t right = linear.rgb(480, 272) & 0xFF;
    EXPECT_GT(left, 128u);
    EXPECT_LT(left, 255u);
    EXPECT_GT(right, 0u);
    EXPECT_LT(right, 128u);
    // Far from the edge both blended texels are white, so linear filtering must leave the colour
    // exact.
    EXPECT_EQ(linear.rgb(100, 272), 0xFFFFFFu);
}

// The renderer's copy is 512 texels wide for the 480 shown: the last 32
// never reach the screen. With it, the aspect setting holds even when the
// game's camera follows the output; without it the picture stays 480:272.
TEST_F(PresentationOutputTest, ScaledViewShowsItsFirst480Columns) {
    std::vector<std::uint8_t> texels(512 * 272 * 4);
    for (std::uint32_t y = 0; y < 272; ++y) {
        for (std::uint32_t x = 0; x < 512; ++x) {
            const bool hidden = x >= 480;
            std::uint8_t* texel = &texels[(y * 512 + x) * 4];
            texel[0] = hidden ? 255 : 0;  // magenta where hidden, green where shown
            texel[1] = hidden ? 0 : 255;
            texel[2] = hidden ? 255 : 0;
            texel[3] = 255;
        }
    }
    gpu::Texture scaled = device()->create_texture(512, 272, texels.data(), 512 * 4, "Create scaled copy");
    OffscreenSurface surface({960, 544});
    PresentationOutput output(*device(), surface);
    HostSettings settings;
    settings.aspect = display::kAspectStretch;
    settings.match_camera_aspect = true;
    // The frame is red and the copy green, so green on screen proves that the copy was drawn in
    // place of the frame's pixels.
    const Bmp with_view = capture(output, filled_frame(kRed), settings, &scaled);
    // If all 512 texels were stretched over the output, the hidden ones would start at column 480
    // * 960 / 512 = 900 and show up as magenta.
    for (std::uint32_t x = 0; x < 960; x += 7) ASSERT_EQ(with_view.rgb(x, 300), kGreen) << x;
    // Under linear filtering this column samples at 479.75, a quarter of the way towards hidden
    // texel 480, so pure green also means that nothing bleeds in across the limit.
    EXPECT_EQ(with_view.rgb(959, 300), kGreen);

    // At 4:3 the picture would be about 725 columns wide with black bars on both sides, so red in
    // columns 0 and 959 shows that the setting was not applied.
    settings.aspect = display::kAspect4x3;
    const Bmp without_view = capture(output, filled_frame(kRed), settings);
    EXPECT_EQ(without_view.rgb(0, 300), kRed);  // native: the whole 960 x 544
    EXPECT_EQ(without_view.rgb(959, 300), kRed);
}

TEST_F(PresentationOutputTest, PanelBlendsOverTheCentre) {
    OffscreenSurface surface({960, 544});
    PresentationOutput output(*device(), surface);
    // The panel's pixels carry alpha in the top byte and colour that is not premultiplied: 0x80
    // over red leaves 255 - 128 = 127 of the red and adds 128 of blue.
    const std::vector<std::uint32_t> panel(100 * 50, 0x800000FF);  // blue at half alpha
    output.show_panel(100, 50, panel);
    const Bmp bmp = capture(output, filled_frame(kRed), HostSettings{});
    ASSERT_TRUE(output.panel_placement().has_value());
    // The panel keeps its own size when it fits: (960 - 100) / 2 = 430 and (544 - 50) / 2 = 247.
    EXPECT_EQ(output.panel_placement()->x, 430);
    EXPECT_EQ(output.panel_placement()->y, 247);
    const std::uint32_t blended = bmp.rgb(480, 272);
    EXPECT_NEAR(static_cast<int>(blended >> 16), 127, 1);
    EXPECT_NEAR(static_cast<int>(blended & 0xFF), 128, 1);
    // Columns 429 and 430 lie on either side of the panel's left edge, so the pair pins down where
    // it is drawn, not just the placement that is reported.
    EXPECT_EQ(bmp.rgb(429, 272), kRed);
    EXPECT_EQ(bmp.rgb(430, 272), blended);

    output.clear_panel();
    EXPECT_EQ(capture(output, filled_frame(kRed), HostSettings{}).rgb(480, 272), kRed);
    EXPECT_FALSE(output.panel_placement().has_value());

    // A panel larger than the output shrinks to fit it.
    const std::vector<std::uint32_t> wide(2000 * 100, 0xFF00FF00);
    // The width decides the scale: 960 / 2000 = 0.48, which makes the 100 rows 48. Centred, they
    // cover rows 248 to 295, so row 272 lies inside, and full alpha leaves the green unmixed.
    output.show_panel(2000, 100, wide);
    const Bmp fitted = capture(output, filled_frame(kRed), HostSettings{});
    EXPECT_EQ(output.panel_placement()->width, 960u);
    EXPECT_EQ(output.panel_placement()->height, 48u);
    EXPECT_EQ(fitted.rgb(0, 272), kGreen);
}

TEST_F(PresentationOutputTest, OneCaptureRequestWritesOneFile) {
    OffscreenSurface surface({64, 36});
    PresentationOutput output(*device(), surface);
    const auto path = folder_.path() / "once.bmp";
    output.request_output_capture(path);
    EXPECT_TRUE(output.capture_pending());
    output.present(filled_frame(kGreen), HostSettings{}, true, nullptr);
    EXPECT_FALSE(output.capture_pending());
    ASSERT_TRUE(std::filesystem::exists(path));
    // With the first file gone, a file at this path after the next present could only come from a
    // second write.
    std::filesystem::remove(path);
    output.present(filled_frame(kGreen), HostSettings{}, true, nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));

    // The request itself only stores the path; the missing folder comes to light as an error
    // thrown from present.
    output.request_output_capture(folder_.path() / "no such folder" / "x.bmp");
    try {
        output.present(filled_frame(kGreen), HostSettings{}, true, nullptr);
        FAIL() << "no error";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Cannot write output capture");
    }
}

TEST_F(PresentationOutputTest, MinimisedSurfacePresentsNothingAndBreaksTheFrameTimes) {
    OffscreenSurface surface({64, 36});
    auto overlay = std::make_unique<RecordingOverlay>();
    // The output takes over ownership of the overlay, so this reference is valid only as long as
    // the output lives.
    RecordingOverlay& recorded = *overlay;
    // With apply set, a present that reaches the overlay returns true and one that skips it
    // returns the default false.
    recorded.result.apply = true;
    PresentationOutput output(*device(), surface, std::move(overlay));
    std::uint64_t now_us = 1'000'000;
    output.set_clock([&] { return now_us; });

    // The first frame has no earlier one to measure from, so two presents yield a single interval.
    output.present(filled_frame(kRed), HostSettings{}, true, nullptr);
    now_us += 16000;
    EXPECT_TRUE(output.present(filled_frame(kRed), HostSettings{}, true, nullptr).apply);
    ASSERT_EQ(output.frame_time_count(), 1u);
    EXPECT_FLOAT_EQ(output.frame_times_ms()[0], 16.0f);

    surface.set_minimized(true);
    now_us += 16000;
    const display::OverlayResult skipped = output.present(filled_frame(kRed), HostSettings{}, true, nullptr);
    EXPECT_FALSE(skipped.apply);
    EXPECT_FALSE(skipped.save);
    EXPECT_EQ(output.presentation_count(), 2u);
    EXPECT_EQ(surface.shown_count(), 2u);
    EXPECT_EQ(recorded.builds, 2);

    // The first frame after restoring starts the intervals again.
    surface.set_minimized(false);
    now_us += 50000;
    output.present(filled_frame(kRed), HostSettings{}, true, nullptr);
    // 66 ms have passed since the last frame shown, and they must not be recorded as one long
    // frame.
    EXPECT_EQ(output.frame_time_count(), 1u);
    now_us += 17000;
    output.present(filled_frame(kRed), HostSettings{}, true, nullptr);
    EXPECT_EQ(output.frame_time_count(), 2u);
    EXPECT_FLOAT_EQ(output.frame_times_ms()[1], 17.0f);

    // Repeated frames of the held game and frames with the overlay open
    // record nothing.
    now_us += 17000;
    output.present(filled_frame(kRed), HostSettings{}, false, nullptr);
    recorded.open = true;
    now_us += 17000;
    output.present(filled_frame(kRed), HostSettings{}, true, nullptr);
    EXPECT_EQ(output.frame_time_count(), 2u);
    // Each build is followed by one draw, also on repeated frames and with the settings open.
    EXPECT_EQ(recorded.draws, recorded.builds);
    EXPECT_EQ(recorded.last_width, 64u);
    EXPECT_EQ(recorded.last_hdr_status, "HDR off");
}

TEST_F(PresentationOutputTest, FrameTimeRingKeepsTheLast120) {
    OffscreenSurface surface({16, 16});
    PresentationOutput output(*device(), surface);
    std::uint64_t now_us = 0;
    output.set_clock([&] { return now_us; });
    // 126 presents give 125 intervals, five more than the ring holds, so the oldest five are
    // overwritten.
    for (int i = 0; i <= 125; ++i) {
        now_us += 1000 + static_cast<std::uint64_t>(i);
        output.present(filled_frame(kRed), HostSettings{}, true, nullptr);
    }
    EXPECT_EQ(output.frame_time_count(), 125u);
    EXPECT_EQ(output.frame_time_filled(), 120u);
    // Interval i (from 0) took 1001 + i microseconds; 120 to 124 went to
    // slots 0 to 4.
    EXPECT_FLOAT_EQ(output.frame_times_ms()[0], 1.121f);
    // Slot 5 is the first one not overwritten and holds the oldest interval left, number 5 with
    // 1001 + 5 microseconds.
    EXPECT_FLOAT_EQ(output.frame_times_ms()[5], 1.006f);
}

TEST(OverlayScale, QuarterStepsFrom1080Rows) {
    struct Case {
        std::uint32_t height;
        float scale;
    };
    // The scale is height / 1080 rounded down to a quarter and held between 1 and 3: 1700 rows
    // give 1.57 and so 1.5, 720 rows are raised to 1, and 4320 rows would give 4 but stop at 3.
    for (const Case c :
         {Case{720, 1.0f}, Case{1080, 1.0f}, Case{1620, 1.5f}, Case{1700, 1.5f}, Case{2160, 2.0f}, Case{4320, 3.0f}}) {
        // Quarters are exact in a float, so a plain comparison is enough.
        EXPECT_EQ(PresentationOutput::overlay_scale(c.height), c.scale) << c.height;
    }
}

}  // namespace
}  // namespace kelvra2::test
