// The native window on a real X display (a virtual one, run by xvfb-run):
// its size at start, the way back from borderless to the place it had, the
// settings key held down, the player closing it, minimising, the overlay
// holding the game, the savedata question answered with a gamepad, and a
// render-scale change while the GE's pictures are still on the GPU.

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/controller.hpp"
#include "display/window/native_window.hpp"
#include "graphics/renderer/native_renderer.hpp"
#include "platform/window/sdl_window.hpp"
#include "runtime/error.hpp"
#include "tests/display/window/window_test_support.hpp"
#include "tests/platform/window/virtual_gamepad.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/x11_windows.hpp"

namespace kelvra2::test {
namespace {

using display::Display;
using display::HostSettings;
using display::NativeWindow;

constexpr std::uint64_t kFrameUs = 16683;
constexpr Display::Framebuffer kBuffer{0x08800000, 512, display::kFormat8888};

// An overlay that counts what it is asked and opens when told to.
class ScriptedOverlay final : public display::OverlayLayer {
public:
    bool settings_open() const override { return open; }
    void toggle_settings(const HostSettings&) override {
        ++toggles;
        if (opens) open = !open;
    }
    void set_show_performance(bool show) override { performance = show; }
    void set_status(std::string) override {}
    bool handle_event(const platform::WindowEvent&) override { return false; }
    display::OverlayResult build(const display::OverlayFrame&) override {
        ++builds;
        if (open && close_after_builds != 0 && --close_after_builds == 0) open = false;
        return {};
    }
    void draw(gpu::Device&) override {}

    bool opens = false;
    bool open = false;
    int toggles = 0;
    int builds = 0;
    int close_after_builds = 0;
    bool performance = false;
};

void push_key(std::uint32_t window_id, SDL_Scancode scancode, SDL_Keycode symbol, bool repeat) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.windowID = window_id;
    event.key.state = SDL_PRESSED;
    event.key.repeat = repeat ? 1 : 0;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = symbol;
    SDL_PushEvent(&event);
}

void push_window_event(std::uint32_t window_id, SDL_WindowEventID id) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = window_id;
    event.window.event = static_cast<std::uint8_t>(id);
    SDL_PushEvent(&event);
}

class OnScreenWindow : public ::testing::Test {
protected:
    void TearDown() override {
        window_.reset();
        renderer_.reset();
        platform_.reset();
    }

    // A window as start-up makes it, with these settings in its file.
    void open(const std::string& settings_text, display::WindowSwitches switches = {},
              std::unique_ptr<display::OverlayLayer> overlay = nullptr) {
        std::ofstream(settings_path()) << "[host]\n" << settings_text;
        platform_ = platform::Window::create({display::kWindowTitle, 960, 544});
        renderer_ = std::make_unique<gpu::NativeRenderer>();
        switches.visible = true;
        display::WindowOptions options;
        options.overlay = std::move(overlay);
        options.clock = &clock_;
        options.settings_path = settings_path();
        window_ = std::make_unique<NativeWindow>(switches, platform_.get(), renderer_.get(), std::move(options));
        settle();
    }

    // Lets the X server and SDL catch up with what was asked of the window.
    void settle() {
        for (int i = 0; i < 10; ++i) {
            SDL_PumpEvents();
            SDL_Delay(10);
        }
    }

    bool present(std::uint32_t frame) { return window_->present(memory_, kBuffer, frame * kFrameUs, controller_); }

    std::filesystem::path settings_path() const { return folder_.path() / "settings.ini"; }

    TempFolder folder_;
    ScriptedClock clock_;
    quennivar::GuestMemory memory_{0x2000000};
    ctrl::Controller controller_;
    std::unique_ptr<platform::Window> platform_;
    std::unique_ptr<gpu::NativeRenderer> renderer_;
    std::unique_ptr<NativeWindow> window_;
};

TEST_F(OnScreenWindow, StartSizeFromTheSettings) {
    open("width=1280\nheight=720\nrender_scale=1\n");
    EXPECT_EQ(platform_->client_size(), (platform::WindowSize{1280, 720}));
    EXPECT_TRUE(platform_->shown());
    EXPECT_EQ(platform_->mode(), platform::WindowMode::windowed);
    EXPECT_TRUE(window_->pacing());
}

TEST_F(OnScreenWindow, SizeZeroTakesTheMonitor) {
    open("width=0\nheight=0\nrender_scale=1\n");
    EXPECT_EQ(platform_->client_size(), (platform::WindowSize{1920, 1080}));
}

// A size stored on a larger screen: the window takes the largest size of
// the same shape that fits this one (1920 x 1080), centred; the settings
// keep theirs.
TEST_F(OnScreenWindow, AStoredSizeLargerThanTheDisplayIsFittedToIt) {
    struct Case {
        platform::WindowSize stored;
        platform::WindowRect placed;
    };
    for (const Case& c : {Case{{3840, 2160}, {0, 0, 1920, 1080}}, Case{{2560, 1080}, {0, 135, 1920, 810}}}) {
        SCOPED_TRACE(c.stored.width);
        open("width=" + std::to_string(c.stored.width) + "\nheight=" + std::to_string(c.stored.height) +
             "\nrender_scale=1\n");
        EXPECT_EQ(platform_->client_size(), (platform::WindowSize{c.placed.width, c.placed.height}));
        EXPECT_EQ(platform_->position(), (platform::WindowPoint{c.placed.x, c.placed.y}));
        EXPECT_EQ(window_->settings().width, c.stored.width);
        EXPECT_EQ(window_->settings().height, c.stored.height);
        TearDown();
    }
}

TEST_F(OnScreenWindow, HiddenWindowIsNeverShown) {
    display::WindowSwitches switches;
    switches.hidden = true;
    open("width=640\nheight=360\nrender_scale=1\n", switches);
    EXPECT_FALSE(platform_->shown());
    ASSERT_TRUE(present(1));
    EXPECT_EQ(window_->presentation_count(), 1u);  // presented all the same
}

TEST_F(OnScreenWindow, BorderlessAndBackRestoresThePlace) {
    open("width=1280\nheight=720\nrender_scale=1\n");
    platform_->set_position({100, 80});
    settle();
    ASSERT_EQ(platform_->position(), (platform::WindowPoint{100, 80}));

    HostSettings settings = window_->settings();
    settings.window_mode = display::kWindowModeBorderless;
    window_->apply_settings(settings);
    settle();
    EXPECT_EQ(platform_->mode(), platform::WindowMode::borderless);
    EXPECT_EQ(platform_->client_size(), (platform::WindowSize{1920, 1080}));
    EXPECT_EQ(platform_->position(), (platform::WindowPoint{0, 0}));

    settings.window_mode = display::kWindowModeWindowed;
    window_->apply_settings(settings);
    settle();
    EXPECT_EQ(platform_->mode(), platform::WindowMode::windowed);
    EXPECT_EQ(platform_->position(), (platform::WindowPoint{100, 80}));
    EXPECT_EQ(platform_->client_size(), (platform::WindowSize{1280, 720}));
}

// Full screen starts borderless; the output takes the display exclusively
// once the window is seen in the foreground, and gives it back when the
// settings go back to a frame.
TEST_F(OnScreenWindow, FullScreenBecomesExclusiveOnceShown) {
    open("width=1280\nheight=720\nrender_scale=1\n");
    HostSettings settings = window_->settings();
    settings.window_mode = display::kWindowModeFullscreen;
    settings.width = 0;
    settings.height = 0;
    window_->apply_settings(settings);
    settle();
    EXPECT_EQ(platform_->mode(), platform::WindowMode::borderless);
    ASSERT_TRUE(present(1));
    EXPECT_EQ(platform_->mode(), platform::WindowMode::exclusive);
    EXPECT_TRUE(window_->output()->modes().exclusive_active());

    settings.window_mode = display::kWindowModeWindowed;
    settings.width = 1280;
    settings.height = 720;
    window_->apply_settings(settings);
    settle();
    EXPECT_EQ(platform_->mode(), platform::WindowMode::windowed);
}

// Holding F1 toggles the overlay once: the repeats of the held key do not.
TEST_F(OnScreenWindow, SettingsKeyIgnoresAutoRepeat) {
    auto overlay = std::make_unique<ScriptedOverlay>();
    ScriptedOverlay& scripted = *overlay;
    open("width=640\nheight=360\nrender_scale=1\n", {}, std::move(overlay));
    push_key(platform_->id(), SDL_SCANCODE_F1, SDLK_F1, false);
    push_key(platform_->id(), SDL_SCANCODE_F1, SDLK_F1, true);
    push_key(platform_->id(), SDL_SCANCODE_F1, SDLK_F1, true);
    ASSERT_TRUE(present(1));
    EXPECT_EQ(scripted.toggles, 1);
    push_key(platform_->id(), SDL_SCANCODE_F1, SDLK_F1, false);  // pressed again
    push_key(platform_->id(), SDL_SCANCODE_F2, SDLK_F2, false);
    push_key(platform_->id(), SDL_SCANCODE_F2, SDLK_F2, true);
    ASSERT_TRUE(present(2));
    EXPECT_EQ(scripted.toggles, 2);
    EXPECT_TRUE(scripted.performance);
    EXPECT_TRUE(window_->settings().show_performance);
}

TEST_F(OnScreenWindow, ClosingTheWindowEndsPresenting) {
    open("width=640\nheight=360\nrender_scale=1\n");
    ASSERT_TRUE(present(1));
    ASSERT_TRUE(close_window_titled(display::kWindowTitle, std::chrono::seconds(2)));
    bool open = true;
    for (int i = 0; i < 100 && open; ++i) {
        open = present(2 + static_cast<std::uint32_t>(i));
        if (open) SDL_Delay(10);
    }
    EXPECT_FALSE(open);
    EXPECT_TRUE(window_->closed());
    const std::uint64_t presented = window_->presentation_count();
    EXPECT_FALSE(present(200));
    EXPECT_EQ(window_->presentation_count(), presented);
    EXPECT_TRUE(platform_->shown());  // it stays until it is destroyed
}

TEST_F(OnScreenWindow, MinimisedWindowPresentsNothing) {
    open("width=640\nheight=360\nrender_scale=1\n");
    ASSERT_TRUE(present(1));
    EXPECT_EQ(window_->presentation_count(), 1u);
    push_window_event(platform_->id(), SDL_WINDOWEVENT_MINIMIZED);
    ASSERT_TRUE(present(2));
    ASSERT_TRUE(present(3));
    EXPECT_EQ(window_->presentation_count(), 1u);
    push_window_event(platform_->id(), SDL_WINDOWEVENT_RESTORED);
    ASSERT_TRUE(present(4));
    EXPECT_EQ(window_->presentation_count(), 2u);
}

// While the overlay is open the game is held: the controller hears nothing
// pressed at the held guest time, and a gamepad button still held when the
// overlay closes is ignored until it is released.
TEST_F(OnScreenWindow, OverlayHoldsTheGame) {
    auto overlay = std::make_unique<ScriptedOverlay>();
    ScriptedOverlay& scripted = *overlay;
    scripted.opens = true;
    scripted.close_after_builds = 4;
    open("width=640\nheight=360\nrender_scale=1\n", {}, std::move(overlay));
    VirtualGamepad pad("Held");
    ASSERT_TRUE(present(1));  // the pad is found

    push_key(platform_->id(), SDL_SCANCODE_F1, SDLK_F1, false);
    pad.set_buttons(1u << 0);  // Cross, held through the pause
    const std::uint64_t held_at = 2 * kFrameUs;
    ASSERT_TRUE(present(2));
    EXPECT_FALSE(scripted.open);
    EXPECT_GE(clock_.sleeps, 3);  // the held game redrew about every 16.7 ms
    EXPECT_EQ(controller_.state_at(held_at).buttons, 0u);

    ASSERT_TRUE(present(3));
    EXPECT_EQ(controller_.state_at(3 * kFrameUs).buttons, 0u);  // still held: ignored
    pad.set_buttons(0);
    ASSERT_TRUE(present(4));
    pad.set_buttons(1u << 0);
    ASSERT_TRUE(present(5));
    EXPECT_EQ(controller_.state_at(5 * kFrameUs).buttons, ctrl::kCross);
}

// The savedata question answered with a gamepad: Square (No) on the first
// slot, Cross (Yes) on the second. The dialog is drawn over the last frame.
TEST_F(OnScreenWindow, SavedataQuestionAnsweredWithAGamepad) {
    open("width=960\nheight=544\nrender_scale=1\n");
    VirtualGamepad pad("Answering");
    for (std::uint32_t y = 0; y < 272; ++y) {
        for (std::uint32_t x = 0; x < 480; ++x)
            memory_.write32_checked(kBuffer.address + (y * 512 + x) * 4, 0xFF0000FF);
    }
    ASSERT_TRUE(present(1));
    const auto capture = folder_.path() / "dialog.bmp";
    clock_.on_sleep = [&](int sleep) {
        switch (sleep) {
            case 2: window_->output()->request_output_capture(capture); break;
            case 4: pad.set_buttons(1u << 2); break;  // Square: No
            case 5: pad.set_buttons(0); break;
            case 8: pad.set_buttons(1u << 0); break;  // Cross: Yes
            default: break;
        }
    };
    const int sleeps_before = clock_.sleeps;
    clock_.sleeps = 0;
    EXPECT_EQ(window_->select_savedata(3, {"FIRST", "SECOND", "THIRD"}), std::optional<std::string>("SECOND"));
    clock_.on_sleep = nullptr;
    clock_.sleeps += sleeps_before;

    const std::optional<Bmp> bmp = read_bmp(capture);
    ASSERT_TRUE(bmp.has_value());
    EXPECT_EQ(bmp->rgb(10, 10), 0xFF0000u);    // the last frame around the dialog
    EXPECT_NE(bmp->rgb(480, 272), 0xFF0000u);  // the dialog over its middle

    // Cross answered the dialog and is still held: the game does not see it
    // until it is released.
    ASSERT_TRUE(present(2));
    EXPECT_EQ(controller_.state_at(2 * kFrameUs).buttons, 0u);
    EXPECT_FALSE(window_->output()->panel_placement().has_value());
}

TEST_F(OnScreenWindow, KeysAnswerTheSavedataQuestion) {
    open("width=960\nheight=544\nrender_scale=1\n");
    // The loop sleeps between its reads; the keys come after some of them.
    clock_.sleeps = 0;
    clock_.on_sleep = [&](int sleep) {
        if (sleep == 2) push_key(platform_->id(), SDL_SCANCODE_N, SDLK_n, false);
        if (sleep == 4) push_key(platform_->id(), SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, false);
    };
    EXPECT_EQ(window_->select_savedata(2, {"A", "B", "C"}), std::nullopt);  // No, then Cancel
    clock_.sleeps = 0;
    clock_.on_sleep = [&](int sleep) {
        if (sleep == 1) push_key(platform_->id(), SDL_SCANCODE_Y, SDLK_y, false);
    };
    EXPECT_EQ(window_->select_savedata(2, {"", "B"}), std::optional<std::string>(""));
    EXPECT_EQ(window_->select_savedata(2, {}), std::nullopt);
}

// Closing the window cancels the question, and a question the game asks
// after that is not shown: the run ends without another answer.
TEST_F(OnScreenWindow, AClosedWindowAsksNoMoreQuestions) {
    open("width=960\nheight=544\nrender_scale=1\n");
    clock_.sleeps = 0;
    clock_.on_sleep = [&](int sleep) {
        if (sleep != 2) return;
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    };
    EXPECT_EQ(window_->select_savedata(3, {"SLOT0"}), std::nullopt);
    EXPECT_TRUE(window_->closed());
    clock_.sleeps = 0;
    clock_.on_sleep = nullptr;
    EXPECT_EQ(window_->select_savedata(2, {"SLOT0"}), std::nullopt);
    EXPECT_EQ(clock_.sleeps, 0);
}

// The render scale follows the window's height: a resize while the GE's
// picture is still only on the GPU writes it back first, and the run goes
// on.
TEST_F(OnScreenWindow, RenderScaleChangeWritesBackFirst) {
    open("width=544\nheight=272\nrender_scale=1\nrender_percent=100\n");
    ASSERT_TRUE(present(1));
    EXPECT_FLOAT_EQ(renderer_->render_scale(), 1.0f);

    gpu::DrawCall draw;
    draw.primitive = gpu::DrawCall::kSprites;
    draw.through = true;
    draw.vertex_color = true;
    draw.vertices.resize(2);
    draw.vertices[0].color = draw.vertices[1].color = 0xFF00FF00;
    draw.vertices[1].x = 8;
    draw.vertices[1].y = 8;
    draw.framebuffer.address = 0x04000000;
    draw.framebuffer.format = 3;
    renderer_->draw(memory_, draw);

    platform_->set_client_size({1088, 544});
    settle();
    EXPECT_NO_THROW(present(2));
    EXPECT_FLOAT_EQ(renderer_->render_scale(), 2.0f);
    EXPECT_EQ(memory_.read32_checked(0x04000000), 0xFF00FF00u);
}

TEST(OnScreenWindowParts, AWindowNeedsTheRenderer) {
    std::unique_ptr<platform::Window> platform = platform::Window::create({"No renderer", 640, 360});
    display::WindowSwitches switches;
    switches.visible = true;
    try {
        NativeWindow window(switches, platform.get(), nullptr);
        FAIL() << "no error";
    } catch (const quennivar::Error& error) {
        EXPECT_STREQ(error.what(), "A visible window requires the native renderer");
    }
}

}  // namespace
}  // namespace kelvra2::test
