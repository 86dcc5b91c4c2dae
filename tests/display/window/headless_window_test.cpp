// The window object of a headless run (no window on the screen): frame
// captures by frame number, output captures from an off-screen presentation
// (also when the cap holds the chosen frame back), what a run that ends too
// early says about them, pacing, and the volume gain.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/controller.hpp"
#include "display/window/native_window.hpp"
#include "graphics/renderer/native_renderer.hpp"
#include "runtime/error.hpp"
#include "tests/display/window/window_test_support.hpp"
#include "tests/kernel/support/kernel_harness.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::test {
namespace {

using display::Display;
using display::NativeWindow;
using display::WindowSwitches;

// Guest time between two frames in microseconds, about 59.94 frames a second. Frame n is presented
// at n * 16683, which is what the frame-rate cap and the pacing tests count on.
constexpr std::uint64_t kFrameUs = 16683;
// The second value is the row length in pixels, not the picture width. The 512 and the four bytes
// a pixel are repeated by hand in fill(), so the two must change together.
constexpr Display::Framebuffer kBuffer{0x08800000, 512, display::kFormat8888};

class HeadlessWindow : public ::testing::Test {
protected:
    // The context is made before the renderer and taken down after it, so the renderer lives
    // entirely inside the context's lifetime. Both are shared by the tests of this suite, while
    // the plain members are new for each test because gtest makes a new fixture object every time.
    static void SetUpTestSuite() {
        context_ = std::make_unique<gpu::HeadlessContext>(true);
        renderer_ = std::make_unique<gpu::NativeRenderer>();
    }
    static void TearDownTestSuite() {
        renderer_.reset();
        context_.reset();
    }

    // Fills the guest frame buffer with one colour (0xAABBGGRR in memory).
    void fill(std::uint32_t abgr) {
        // Only the visible 480 x 272 pixels are written; the last 32 pixels of each 512-pixel row
        // stay as they were.
        for (std::uint32_t y = 0; y < 272; ++y) {
            for (std::uint32_t x = 0; x < 480; ++x) memory_.write32_checked(kBuffer.address + (y * 512 + x) * 4, abgr);
        }
    }

    // Frame n (from 1) shows a colour of its own.
    static std::uint32_t frame_color(std::uint32_t n) { return 0xFF000000u | n * 0x000A1410u; }
    // Turns a guest colour into the order the bitmap reader gives: red and blue change places and
    // alpha is dropped. Frame 2 is 0xFF142820 in memory and is expected as 0x202814.
    static std::uint32_t shown_rgb(std::uint32_t abgr) {
        return (abgr & 0xFF) << 16 | (abgr & 0xFF00) | ((abgr >> 16) & 0xFF);
    }

    // Overwrites the same buffer before each call, so a capture that shows the colour of frame n
    // must have been taken from frame n. The result is what present() returns: true while the run
    // goes on.
    bool present_frame(NativeWindow& window, std::uint32_t n) {
        fill(frame_color(n));
        return window.present(memory_, kBuffer, n * kFrameUs, controller_);
    }

    // The null second argument is the missing platform window, which is what makes the run
    // headless. The window borrows the clock and the renderer, so it has to go before them; as a
    // local of the test body it is destroyed before the fixture is.
    std::unique_ptr<NativeWindow> make_window(const WindowSwitches& switches) {
        display::WindowOptions options;
        options.clock = &clock_;
        return std::make_unique<NativeWindow>(switches, nullptr, renderer_.get(), std::move(options));
    }

    static inline std::unique_ptr<gpu::HeadlessContext> context_;
    static inline std::unique_ptr<gpu::NativeRenderer> renderer_;
    quennivar::GuestMemory memory_{0x2000000};
    ctrl::Controller controller_;
    FakeClock clock_;
    TempFolder folder_;
};

TEST_F(HeadlessWindow, FrameCapturesByFrameNumber) {
    struct Case {
        std::uint64_t frame;
        std::uint64_t every;
        std::vector<std::uint32_t> written_after;  // frames after which the file holds that frame
    };
    // With frame 3 and every 2, the file is due at the multiples of 2 and at 3 itself, hence 2, 3,
    // 4 and 6. Frame 60 lies beyond the six frames presented, and both it and frame 0 must lead to
    // a message instead of a file.
    const Case cases[] = {
        {3, 0, {3}}, {3, 2, {2, 3, 4, 6}}, {60, 0, {}}, {0, 0, {}},  // frames are numbered from 1
    };
    for (const Case& c : cases) {
        WindowSwitches switches;
        switches.capture_bmp = folder_.path() / "frame.bmp";
        switches.capture_frame = c.frame;
        switches.capture_every = c.every;
        // Declared outside the inner block so that it still listens while the window is destroyed,
        // which is how a run ends here.
        CerrCapture cerr;
        {
            std::unique_ptr<NativeWindow> window = make_window(switches);
            EXPECT_FALSE(window->pacing());
            for (std::uint32_t n = 1; n <= 6; ++n) {
                // Without this, the file from an earlier frame would still be there and would look
                // like a capture of this one.
                std::filesystem::remove(*switches.capture_bmp);
                ASSERT_TRUE(present_frame(*window, n));
                const bool expected =
                    std::find(c.written_after.begin(), c.written_after.end(), n) != c.written_after.end();
                const std::optional<Bmp> bmp = read_bmp(*switches.capture_bmp);
                ASSERT_EQ(bmp.has_value(), expected) << c.frame << "/" << c.every << " frame " << n;
                if (bmp) {
                    EXPECT_EQ(bmp->rgb(240, 136), shown_rgb(frame_color(n)));
                }
            }
            // Conversion does not depend on the capture: the count is 6 in every case, also where
            // no file was written.
            EXPECT_EQ(window->frames_converted(), 6u);
            EXPECT_EQ(window->presentation_count(), 0u);  // no output without an output capture
        }
        const std::vector<std::string> missing = cerr.lines("[capture]");
        if (c.written_after.empty()) {
            ASSERT_EQ(missing.size(), 1u);
            const std::string why = c.frame == 0 ? "KELVRA2_CAPTURE_FRAME=0 never captures (frames are numbered from 1)"
                                                 : "The run ended after 6 frames, before frame 60";
            EXPECT_EQ(missing[0],
                      "[capture] " + why + ": no frame capture was written to " + switches.capture_bmp->string());
        } else {
            EXPECT_TRUE(missing.empty());
        }
    }
}

// A frame buffer that cannot be shown is not converted, captured or counted.
TEST_F(HeadlessWindow, UnshowableBufferIsNotConverted) {
    WindowSwitches switches;
    switches.capture_bmp = folder_.path() / "frame.bmp";
    switches.capture_frame = 1;
    std::unique_ptr<NativeWindow> window = make_window(switches);
    // Address 0 with a stride of 7, then a usable address whose stride of 256 is shorter than the
    // 480 visible pixels. Both calls still return true, because a buffer that cannot be shown does
    // not end the run.
    EXPECT_TRUE(window->present(memory_, Display::Framebuffer{0, 7, 9}, kFrameUs, controller_));
    EXPECT_TRUE(window->present(memory_, Display::Framebuffer{kBuffer.address, 256, 3}, kFrameUs, controller_));
    EXPECT_EQ(window->frames_converted(), 0u);
    EXPECT_FALSE(std::filesystem::exists(*switches.capture_bmp));
}

TEST_F(HeadlessWindow, OutputCaptureOfTheChosenFrame) {
    WindowSwitches switches;
    switches.capture_output_bmp = folder_.path() / "output.bmp";
    switches.capture_frame = 2;
    std::unique_ptr<NativeWindow> window = make_window(switches);
    // Frame 3 follows the chosen one on purpose: the file must still hold frame 2 afterwards.
    for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(present_frame(*window, n));
    const std::optional<Bmp> bmp = read_bmp(*switches.capture_output_bmp);
    ASSERT_TRUE(bmp.has_value());
    // The default settings' output: 1920 x 1080, the picture in native
    // aspect across the middle.
    EXPECT_EQ(bmp->width, 1920u);
    EXPECT_EQ(bmp->height, 1080u);
    EXPECT_EQ(bmp->rgb(960, 540), shown_rgb(frame_color(2)));
    // At 1080 lines the picture is 480 * 1080 / 272, about 1906 pixels wide, which leaves a black
    // bar of about 7 pixels on each side. Column 2 lies in the left one.
    EXPECT_EQ(bmp->rgb(2, 540), 0u);
    EXPECT_EQ(window->presentation_count(), 3u);
}

// The frame chosen for the output capture is held back by the frame-rate
// cap: the capture comes from the next frame that is presented.
TEST_F(HeadlessWindow, OutputCaptureOfACappedFrameComesFromTheNextPresented) {
    WindowSwitches switches;
    switches.capture_output_bmp = folder_.path() / "output.bmp";
    switches.capture_frame = 2;
    std::unique_ptr<NativeWindow> window = make_window(switches);
    // Starts from the window's current settings so that only the cap differs when they are
    // applied.
    display::HostSettings settings = window->settings();
    settings.fps_cap = 30;  // every second frame
    window->apply_settings(settings);
    ASSERT_TRUE(present_frame(*window, 1));
    ASSERT_TRUE(present_frame(*window, 2));
    EXPECT_FALSE(std::filesystem::exists(*switches.capture_output_bmp));
    // Frame 1 went out and frame 2 did not, so the request is still pending when frame 3 arrives.
    EXPECT_EQ(window->presentation_count(), 1u);
    ASSERT_TRUE(present_frame(*window, 3));
    const std::optional<Bmp> bmp = read_bmp(*switches.capture_output_bmp);
    ASSERT_TRUE(bmp.has_value());
    EXPECT_EQ(bmp->rgb(960, 540), shown_rgb(frame_color(3)));
}

// The output shows the renderer's own copy of the displayed frame buffer;
// the GE's next frames into that buffer still reach guest memory.
TEST_F(HeadlessWindow, RendererKeepsWritingBackWhatTheOutputShows) {
    WindowSwitches switches;
    // Asking for an output capture is what gives a headless window an output; without one nothing
    // would be presented and the count at the end would stay 0.
    switches.capture_output_bmp = folder_.path() / "output.bmp";
    std::unique_ptr<NativeWindow> window = make_window(switches);
    const Display::Framebuffer shown{0x04000000, 512, display::kFormat8888};
    for (std::uint32_t frame = 0; frame < 6; ++frame) {
        gpu::DrawCall draw;
        draw.primitive = gpu::DrawCall::kSprites;
        draw.through = true;
        draw.vertex_color = true;
        // A sprite is given by two opposite corners. The first keeps its default position and the
        // second is set to 480, 272, so the sprite covers the whole picture.
        draw.vertices.resize(2);
        draw.vertices[0].color = draw.vertices[1].color = 0xFF000010 + frame;
        draw.vertices[1].x = 480;
        draw.vertices[1].y = 272;
        draw.framebuffer.address = shown.address;
        draw.framebuffer.format = shown.format;
        renderer_->draw(memory_, draw);
        // The flush brings the drawn picture into guest memory, so it has to come before the read.
        // The colour changes with each frame, so a write-back that stopped after the first
        // presentation would leave an old value at pixel 100, 100.
        renderer_->flush_framebuffers(memory_);
        ASSERT_EQ(memory_.read32_checked(shown.address + 4 * (100 * 512 + 100)), 0xFF000010 + frame) << frame;
        ASSERT_TRUE(window->present(memory_, shown, (frame + 1) * kFrameUs, controller_));
    }
    EXPECT_EQ(window->statistics().scaled_presentations, 6u);
}

TEST_F(HeadlessWindow, RunEndingBeforeTheOutputCaptureSaysSo) {
    WindowSwitches switches;
    switches.capture_output_bmp = folder_.path() / "output.bmp";
    switches.capture_frame = 2;
    CerrCapture cerr;
    {
        std::unique_ptr<NativeWindow> window = make_window(switches);
        display::HostSettings settings = window->settings();
        settings.fps_cap = 30;
        window->apply_settings(settings);
        // The frame count and the presentation count in the message differ because of the cap: two
        // frames were handed in, one was presented.
        ASSERT_TRUE(present_frame(*window, 1));
        ASSERT_TRUE(present_frame(*window, 2));  // held back by the cap, and then the run ends
    }
    EXPECT_EQ(cerr.lines("[capture]"),
              std::vector<std::string>{"[capture] The run ended after 2 frames and 1 presentations: no output capture "
                                       "was written to " +
                                       switches.capture_output_bmp->string()});
    EXPECT_FALSE(std::filesystem::exists(*switches.capture_output_bmp));
}

TEST_F(HeadlessWindow, PacesWithoutAWindowWhenAsked) {
    WindowSwitches switches;
    switches.pace = true;
    CerrCapture cerr;
    {
        std::unique_ptr<NativeWindow> window = make_window(switches);
        ASSERT_TRUE(window->pacing());
        // Frame 1 only sets the time base and does not sleep. Frame 2 is due one frame after it,
        // and the recorded sleep is that absolute time in nanoseconds: the 2 ms already spent do
        // not move it to start plus 18683 us.
        const std::uint64_t start = clock_.now;
        ASSERT_TRUE(present_frame(*window, 1));
        clock_.advance_us(2000);
        ASSERT_TRUE(present_frame(*window, 2));
        ASSERT_EQ(clock_.sleeps.size(), 1u);
        EXPECT_EQ(clock_.sleeps[0], start + kFrameUs * 1000);
        // Pacing without a frame: it sleeps like a presentation but raises only the call count,
        // which is why the report has frames=2 and sync_calls=3.
        window->pace(3 * kFrameUs);  // as the audio hook does
        EXPECT_EQ(clock_.sleeps.size(), 2u);
    }
    const std::vector<std::string> pacing = cerr.lines("[pacing]");
    ASSERT_EQ(pacing.size(), 2u);
    EXPECT_EQ(pacing[0],
              "[pacing] frames=2 sync_calls=3 late_over_2ms=0 late_over_frame=0 max_late_us=0 clock_resets=0 "
              "present_late_over_2ms=0 present_late_over_frame=0 max_present_late_us=0");
    // Only the start of this line is compared; what follows speed= is left open. Nothing counts as
    // presented, since this window has no output capture.
    EXPECT_TRUE(pacing[1].starts_with("[pacing] frames=2 presented=0 skipped=0 late_frames=0 speed=")) << pacing[1];
    EXPECT_EQ(cerr.lines("[settings]"),
              std::vector<std::string>{"[settings] width=1920 height=1080 render_scale=4 render_percent=0 fps_cap=0 "
                                       "engine_fps=0 vsync=1"});
}

TEST_F(HeadlessWindow, VolumeGainFollowsTheSettings) {
    std::unique_ptr<NativeWindow> window = make_window({});
    std::vector<float> gains;
    // Four gains are expected from three changes of settings: the listener is called once on
    // registration with the current gain of 1.0.
    window->set_volume_listener([&](float gain) { gains.push_back(gain); });
    display::HostSettings settings = window->settings();
    settings.volume = 50;
    window->apply_settings(settings);
    // Muting gives 0 although the volume is still 50.
    settings.muted = true;
    window->apply_settings(settings);
    settings.volume = 250;  // sanitised to 100
    settings.muted = false;
    window->apply_settings(settings);
    EXPECT_EQ(gains, (std::vector<float>{1.0f, 0.5f, 0.0f, 1.0f}));
}

TEST_F(HeadlessWindow, SavedataQuestionNeedsAWindow) {
    std::unique_ptr<NativeWindow> window = make_window({});
    try {
        window->select_savedata(3, {"SLOT0"});
        // FAIL() returns from the test and throws nothing, so the handler below cannot take it for
        // the expected error.
        FAIL() << "no error";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "Savedata selection requires a visible window");
    }
}

}  // namespace
}  // namespace kelvra2::test
