// The settings overlay in a window on a real X display (a virtual one, run
// by xvfb-run), taking its events through the user-interface library's SDL
// back end: the game still gets what the back end says it took, F1 opens
// the settings window and holds the game, and the back end's reading of the
// first gamepad leaves that gamepad free to close.

#include <SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "display/controller.hpp"
#include "display/overlay/settings_overlay.hpp"
#include "display/window/native_window.hpp"
#include "graphics/renderer/native_renderer.hpp"
#include "platform/window/sdl_window.hpp"
#include "platform/window/ui_backend.hpp"
#include "tests/platform/window/virtual_gamepad.hpp"
#include "tests/support/temp_folder.hpp"

namespace kelvra2::test {
namespace {

constexpr std::uint64_t kFrameUs = 16683;
constexpr display::Display::Framebuffer kBuffer{0x08800000, 512, display::kFormat8888};

// A clock that runs a step of the test's script at every sleep, so that the
// held game's loop advances it.
class ScriptedClock final : public display::PacingClock {
public:
    std::uint64_t now_ns() override { return now; }
    void sleep_until(std::uint64_t target_ns) override {
        if (target_ns > now) now = target_ns;
        ++sleeps;
        if (on_sleep) on_sleep(sleeps);
    }

    std::uint64_t now = 1'000'000'000;
    int sleeps = 0;
    std::function<void(int)> on_sleep;
};

void push(const SDL_Event& event) { ASSERT_EQ(SDL_PushEvent(const_cast<SDL_Event*>(&event)), 1) << SDL_GetError(); }

void push_key(std::uint32_t window_id, SDL_Scancode scancode, SDL_Keycode symbol) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.windowID = window_id;
    event.key.state = SDL_PRESSED;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = symbol;
    push(event);
}

class OnScreenOverlay : public ::testing::Test {
protected:
    OnScreenOverlay() {
        std::ofstream(folder_.path() / "settings.ini") << "[host]\nwidth=800\nheight=450\nrender_scale=1\n";
        platform_ = platform::Window::create({display::kWindowTitle, 800, 450});
        renderer_ = std::make_unique<gpu::NativeRenderer>();
        auto overlay =
            std::make_unique<display::SettingsOverlay>(renderer_->device(), platform::sdl_ui_backend(*platform_));
        overlay_ = overlay.get();
        display::WindowSwitches switches;
        switches.visible = true;
        display::WindowOptions options;
        options.overlay = std::move(overlay);
        options.clock = &clock_;
        options.settings_path = folder_.path() / "settings.ini";
        window_ =
            std::make_unique<display::NativeWindow>(switches, platform_.get(), renderer_.get(), std::move(options));
        for (int i = 0; i < 10; ++i) {
            SDL_PumpEvents();
            SDL_Delay(10);
        }
    }
    ~OnScreenOverlay() override {
        window_.reset();
        renderer_.reset();
        platform_.reset();
    }

    bool present(std::uint32_t frame) { return window_->present(memory_, kBuffer, frame * kFrameUs, controller_); }

    TempFolder folder_;
    ScriptedClock clock_;
    quennivar::GuestMemory memory_{0x2000000};
    ctrl::Controller controller_;
    std::unique_ptr<platform::Window> platform_;
    std::unique_ptr<gpu::NativeRenderer> renderer_;
    display::SettingsOverlay* overlay_ = nullptr;
    std::unique_ptr<display::NativeWindow> window_;
};

// The back end answers that it took the wheel; the game turns it into its
// short press all the same (wheel up: D-pad up by default).
TEST_F(OnScreenOverlay, AWheelTheOverlayTakesStillReachesTheGame) {
    ASSERT_TRUE(present(1));
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.windowID = platform_->id();
    wheel.wheel.y = 1;
    wheel.wheel.preciseY = 1.0f;
    push(wheel);
    ASSERT_TRUE(present(2));
    EXPECT_EQ(controller_.state_at(2 * kFrameUs).buttons, ctrl::kUp);
}

// F1 opens the settings window, which holds the game (the held frames are
// presented again while guest time stands still) until F1 closes it.
TEST_F(OnScreenOverlay, TheSettingsKeyOpensTheWindowAndHoldsTheGame) {
    ASSERT_TRUE(present(1));
    const std::uint64_t presented = window_->presentation_count();
    int window_shown = 0;
    clock_.on_sleep = [&](int sleeps) {
        if (overlay_->item_rect("The Kelvra 2 PSP - Settings (F1)")) ++window_shown;
        if (sleeps == 5) push_key(platform_->id(), SDL_SCANCODE_F1, SDLK_F1);
    };
    push_key(platform_->id(), SDL_SCANCODE_F1, SDLK_F1);
    ASSERT_TRUE(present(2));
    EXPECT_FALSE(overlay_->settings_open());
    EXPECT_GE(window_shown, 4) << "the settings window was drawn while the game was held";
    EXPECT_GE(window_->presentation_count(), presented + 5) << "the held game was presented again";
}

// The back end opens the first gamepad anew for every frame it reads it
// from; the overlay gives that hold back, so the gamepad closes once it is
// unplugged.
TEST_F(OnScreenOverlay, TheFirstGamepadClosesWhenUnplugged) {
    std::int32_t id = -1;
    {
        VirtualGamepad pad("Navigating");
        id = pad.id();
        for (std::uint32_t frame = 1; frame <= 5; ++frame) ASSERT_TRUE(present(frame));
        EXPECT_NE(SDL_GameControllerFromInstanceID(id), nullptr) << "open while plugged in";
    }
    ASSERT_TRUE(present(6));
    ASSERT_TRUE(present(7));
    EXPECT_EQ(SDL_GameControllerFromInstanceID(id), nullptr) << "still held open";
}

}  // namespace
}  // namespace kelvra2::test
