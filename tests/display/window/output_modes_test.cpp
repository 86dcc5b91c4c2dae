// The output modes on the headless context: the HDR pass into a float target
// with known values and the peak clip, the status line of every mode, the
// exclusive and HDR fallbacks with their latches, and when the display is
// asked again.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "display/window/output_modes.hpp"
#include "tests/display/window/window_test_support.hpp"

namespace kelvra2::test {
namespace {

using display::HostSettings;
using display::OffscreenSurface;
using display::OutputModes;

constexpr std::uint64_t kSecondNs = 1'000'000'000;

// sRGB 8-bit values and what they are in linear light.
struct Level {
    // The value as stored in the 8-bit picture, the same in red, green and blue; linear is the
    // light it stands for, with white as 1.
    std::uint8_t encoded;
    float linear;
};
constexpr Level kWhite{255, 1.0f};
constexpr Level kGray{128, 0.2158605f};  // ((128/255 + 0.055) / 1.055)^2.4
constexpr Level kDark{10, 0.0030353f};   // 10/255 / 12.92, below the knee
constexpr Level kBlack{0, 0.0f};

// Adds nothing to the GL suite but a name of its own for the pass tests.
class HdrPassTest : public GlSuite {};

TEST_F(HdrPassTest, MapsSdrWhiteToPaperWhiteAndClipsAtThePeak) {
    gpu::Device& device = *this->device();
    const Level levels[] = {kWhite, kGray, kDark, kBlack};
    // Every byte starts at 255 and the loop below replaces only the three colour channels, so
    // alpha stays opaque.
    std::vector<std::uint8_t> texels(sizeof levels / sizeof levels[0] * 4, 255);
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t channel = 0; channel < 3; ++channel) texels[i * 4 + channel] = levels[i].encoded;
    }
    gpu::Texture sdr = device.create_texture(4, 1, texels.data(), 16, "Create SDR picture");
    gpu::Texture float_texture = device.create_float_texture(4, 1, "Create float target");
    gpu::DrawTarget target = device.create_draw_target(float_texture, nullptr, "Create float view");
    display::HdrPass pass(device);

    struct Case {
        float paper_white;
        float peak;
    };
    // The first case leaves white at 2.5, under its peak of 7.5. The second would put white at 6.0
    // and clips it to 3.75, while gray at about 1.295 passes unclipped. The third has paper white
    // at 80 nits, so the linear values come out unchanged.
    for (const Case c : {Case{200.0f, 600.0f}, Case{480.0f, 300.0f}, Case{80.0f, 10000.0f}}) {
        pass.draw(sdr, target, c.paper_white, c.peak);
        const std::vector<float> pixels = device.read_float_pixels(target, "Read float target");
        for (std::size_t i = 0; i < 4; ++i) {
            // In scRGB 1.0 stands for 80 nits, so both the scaled level and the peak are divided
            // by 80. The tolerance grows with the value; for black only its fixed part of 1e-4 is
            // left.
            const float expected = std::min(levels[i].linear * c.paper_white / 80.0f, c.peak / 80.0f);
            for (std::size_t channel = 0; channel < 3; ++channel) {
                // Half floats keep about three decimal digits.
                EXPECT_NEAR(pixels[i * 4 + channel], expected, expected * 2e-3f + 1e-4f)
                    << "level " << int{levels[i].encoded} << " paper " << c.paper_white << " peak " << c.peak;
            }
            EXPECT_EQ(pixels[i * 4 + 3], 1.0f);
        }
    }
}

// Time and display are both handed in: configure() takes the time as an argument and reads the
// display from an off-screen surface, so the tests can move a clock or change a display without
// waiting.
class OutputModesTest : public GlSuite {
protected:
    // Whatever is not named here keeps its default from HostSettings.
    HostSettings settings(std::uint32_t hdr, std::uint32_t window_mode = display::kWindowModeWindowed) {
        HostSettings s;
        s.hdr = hdr;
        s.window_mode = window_mode;
        return s;
    }

    OffscreenSurface surface_{{64, 36}};
    std::uint64_t now_ = 5 * kSecondNs;
};

TEST_F(OutputModesTest, StatusOfEveryMode) {
    struct Case {
        const char* name;
        std::uint32_t hdr;
        std::uint32_t window_mode;
        bool display_hdr;
        bool foreground;
        const char* status;
        bool hdr_active;
    };
    // The last two rows differ only in the foreground flag. In front, full screen goes exclusive
    // and HDR gives way; in the background exclusive mode is not taken, so HDR may run.
    const Case cases[] = {
        {"off", display::kHdrOff, 0, true, true, "HDR off", false},
        {"auto on an SDR display", display::kHdrAuto, 0, false, true,
         "HDR unavailable: this display does not offer HDR output", false},
        {"on, display reports 600 nits", display::kHdrOn, 0, true, true,
         "HDR active (linear scRGB), display peak 600 nits", true},
        {"exclusive wins", display::kHdrOn, display::kWindowModeFullscreen, true, true,
         "HDR uses borderless/windowed mode; exclusive fullscreen is SDR", false},
        {"full screen in the background stays HDR", display::kHdrOn, display::kWindowModeFullscreen, true, false,
         "HDR active (linear scRGB), display peak 600 nits", true},
    };
    for (const Case& c : cases) {
        // A new surface and new modes for each row, so that no fallback remembered from one row
        // can decide the next. The surface is declared first because the modes go on using it.
        OffscreenSurface surface({64, 36});
        surface.set_hdr(c.display_hdr, 600.0);
        surface.set_foreground(c.foreground);
        OutputModes modes(*device(), surface);
        modes.configure(64, 36, settings(c.hdr, c.window_mode), now_);
        EXPECT_EQ(modes.status_text(), c.status) << c.name;
        EXPECT_EQ(modes.hdr_active(), c.hdr_active) << c.name;
        // Without HDR the frame is composed straight into the picture that is shown, so both names
        // give the same object. With HDR there is a separate float picture, which draw_hdr() has
        // to fill.
        EXPECT_EQ(&modes.shown_target() == &modes.composition_target(), !c.hdr_active) << c.name;
    }
}

TEST_F(OutputModesTest, ReportedPeakWithinItsRange) {
    struct Case {
        std::optional<double> reported;
        std::uint32_t peak;
    };
    // A fraction is rounded, so 599.6 gives 600. A report that is missing, not a number or too low
    // (50) is replaced by 1000, whereas one that is too high (20000) is cut to 10000. The lower
    // edge, 80, is still accepted.
    const Case cases[] = {
        {600.0, 600},         {599.6, 600},     {50.0, 1000}, {std::numeric_limits<double>::quiet_NaN(), 1000},
        {std::nullopt, 1000}, {20000.0, 10000}, {80.0, 80},
    };
    for (const Case& c : cases) {
        OffscreenSurface surface({64, 36});
        surface.set_hdr(true, c.reported);
        OutputModes modes(*device(), surface);
        modes.configure(64, 36, settings(display::kHdrOn), now_);
        EXPECT_EQ(modes.display_peak_nits(), c.peak) << (c.reported ? *c.reported : -1.0);
    }
}

// The frame composed in SDR leaves through the pass: white at paper white
// over 80 nits, with the setting's own peak when it gives one.
TEST_F(OutputModesTest, DrawsTheCompositionIntoTheFloatPicture) {
    surface_.set_hdr(true, 600.0);
    OutputModes modes(*device(), surface_);
    HostSettings s = settings(display::kHdrOn);
    s.paper_white = 200;
    modes.configure(64, 36, s, now_);
    // Stops here if HDR is off, since the composition and the shown picture would then be one
    // target and the float read would say nothing about the pass.
    ASSERT_TRUE(modes.hdr_active());
    device()->clear_color(modes.composition_target(), 0xFFFFFFFF);
    // 200 / 80 gives 2.5, below the display's 600 / 80 = 7.5. The second draw would give 480 / 80
    // = 6.0, but the setting's peak of 300 limits it to 3.75. It needs no new configure(), because
    // the pass takes both values from the settings given to it.
    modes.draw_hdr(s);
    EXPECT_NEAR(device()->read_float_pixels(modes.shown_target(), "Read")[0], 2.5f, 1e-3f);
    s.paper_white = 480;
    s.peak_nits = 300;
    modes.draw_hdr(s);
    EXPECT_NEAR(device()->read_float_pixels(modes.shown_target(), "Read")[0], 3.75f, 1e-3f);
}

TEST_F(OutputModesTest, ExclusiveFailureFallsBackAndIsNotRetriedUntilTheSizeChanges) {
    surface_.refuse_exclusive(true);
    // Exclusive mode is attempted only in the foreground, so without this the refusal would not be
    // met at all.
    surface_.set_foreground(true);
    OutputModes modes(*device(), surface_);
    HostSettings s = settings(display::kHdrOff, display::kWindowModeFullscreen);
    modes.configure(64, 36, s, now_);
    EXPECT_TRUE(modes.exclusive_failed());
    EXPECT_FALSE(surface_.exclusive());
    EXPECT_EQ(modes.status_text(), "Exclusive mode unavailable; borderless active. HDR off");
    modes.configure(64, 36, s, now_);
    modes.configure(64, 36, s, now_);
    // Three calls, one attempt: the failure is remembered, so a refused switch is not repeated on
    // every frame.
    EXPECT_EQ(surface_.exclusive_attempts(), 1u);

    // The surface would accept now, but it is the new size in the settings that releases the
    // remembered failure. The buffer size passed to configure() stays 64 x 36.
    surface_.refuse_exclusive(false);
    s.width = 1280;
    s.height = 720;
    modes.configure(64, 36, s, now_);
    EXPECT_EQ(surface_.exclusive_attempts(), 2u);
    EXPECT_TRUE(modes.exclusive_active());
    EXPECT_EQ(modes.status_text(), "HDR off");

    // Losing the foreground leaves exclusive mode at the next frame.
    surface_.set_foreground(false);
    modes.configure(64, 36, s, now_);
    EXPECT_FALSE(surface_.exclusive());
    EXPECT_FALSE(modes.exclusive_active());
}

TEST_F(OutputModesTest, HdrFailureFallsBackUntilTheDisplayChanges) {
    surface_.set_hdr(true, 600.0);
    OutputModes modes(*device(), surface_);
    const HostSettings s = settings(display::kHdrOn);
    // Makes a single buffer creation fail, so the later attempt on another display can succeed.
    modes.fail_next_hdr_buffer();
    modes.configure(64, 36, s, now_);
    EXPECT_FALSE(modes.hdr_active());
    EXPECT_TRUE(modes.hdr_failed());
    EXPECT_EQ(modes.status_text(), "HDR unsupported by this output; SDR fallback active");
    // Not tried again while the display and setting stay, even after the
    // display was asked again.
    now_ += 2 * kSecondNs;
    modes.configure(64, 36, s, now_);
    EXPECT_FALSE(modes.hdr_active());
    // Another display: asked at once, and tried again.
    surface_.set_display(1);
    // One nanosecond after the last question the one-second interval cannot be the reason for
    // asking again; the changed display alone is.
    modes.configure(64, 36, s, now_ + 1);
    EXPECT_TRUE(modes.hdr_active());
}

TEST_F(OutputModesTest, DisplayIsAskedAgainAfterASecond) {
    OutputModes modes(*device(), surface_);
    const HostSettings s = settings(display::kHdrAuto);
    modes.configure(64, 36, s, now_);
    EXPECT_FALSE(modes.hdr_active());
    surface_.set_hdr(true, 800.0);  // the player switched HDR on for the display
    // Half a second on, the earlier answer is still used, so the change is not seen yet. One
    // nanosecond past the full second it is, and the new peak of 800 arrives with it.
    modes.configure(64, 36, s, now_ + kSecondNs / 2);
    EXPECT_FALSE(modes.hdr_active());
    modes.configure(64, 36, s, now_ + kSecondNs + 1);
    EXPECT_TRUE(modes.hdr_active());
    EXPECT_EQ(modes.display_peak_nits(), 800u);
}

TEST_F(OutputModesTest, ResizingMakesTheBuffersAgain) {
    surface_.set_hdr(true, 600.0);
    OutputModes modes(*device(), surface_);
    const HostSettings s = settings(display::kHdrOn);
    modes.configure(64, 36, s, now_);
    // The time is the same as in the first call, so the new size takes effect without waiting for
    // the display to be asked again. HDR is on so that two separate targets, the composition and
    // the float picture, have to follow it.
    modes.configure(100, 50, s, now_);
    EXPECT_EQ(modes.buffer_width(), 100u);
    EXPECT_EQ(modes.composition_target().width(), 100u);
    EXPECT_EQ(modes.shown_target().height(), 50u);
}

}  // namespace
}  // namespace kelvra2::test
