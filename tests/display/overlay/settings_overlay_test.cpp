// The settings overlay driven with synthetic mouse and keyboard input on a
// headless GL context, through the presentation output that draws it over
// the game's picture. Each tab is also captured as the player sees it, into
// the build folder, for review.

#include <gtest/gtest.h>

#include <imgui.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "display/overlay/settings_overlay.hpp"
#include "display/window/output_surface.hpp"
#include "display/window/presentation_output.hpp"
#include "platform/window/key_codes.hpp"
#include "tests/platform/gpu/gl_suite.hpp"
#include "tests/support/bmp.hpp"

namespace kelvra2::display {
namespace {

namespace fs = std::filesystem;

constexpr platform::WindowSize kOutput{1280, 720};
constexpr std::uint32_t kGamePixel = 0xFF208040;  // the game's picture, blue-green (B8G8R8A8)

// The mouse and keys a test holds down, handed to the overlay before each
// frame as its platform back end would.
class SyntheticInput final : public platform::UiBackend {
public:
    bool start() override { return true; }
    void stop() override {}
    void new_frame() override {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(static_cast<float>(kOutput.width), static_cast<float>(kOutput.height));
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = mouse;
        io.MouseDown[0] = left_button;
        io.MouseWheel = wheel;
        wheel = 0.0f;
        for (int key = 0; key < 512; ++key) io.KeysDown[key] = keys.contains(key);
    }
    bool process(const platform::WindowEvent&) override { return true; }

    ImVec2 mouse{-1.0f, -1.0f};
    bool left_button = false;
    float wheel = 0.0f;
    std::set<int> keys;
};

int scancode_of(std::uint32_t key_code) { return platform::key_code_scancode(key_code); }

class Overlay : public test::GlSuite {
protected:
    Overlay() {
        auto input = std::make_unique<SyntheticInput>();
        input_ = input.get();
        auto overlay = std::make_unique<SettingsOverlay>(
            *device(), std::move(input),
            OverlayOptions{.backend_name = "OpenGL", .available_backends = {kGraphicsBackendAuto}});
        overlay_ = overlay.get();
        output_ = std::make_unique<PresentationOutput>(*device(), surface_, std::move(overlay));
        output_->set_clock([this] { return now_us_ += 16683; });
        current_.vsync = true;
        current_.aspect = kAspect16x9;
        current_.stick_deadzone = 25;
    }

    // One presented frame; what the overlay asked for is added up.
    OverlayResult frame() {
        const OverlayResult result = output_->present(picture_, current_, true, nullptr);
        asked_.apply |= result.apply;
        asked_.save |= result.save;
        if (result.apply) asked_.settings = result.settings;
        return result;
    }
    void frames(int count) {
        for (int i = 0; i < count; ++i) frame();
    }

    ItemRect item(const std::string& label) {
        const std::optional<ItemRect> rect = overlay_->item_rect(label);
        EXPECT_TRUE(rect.has_value()) << label;
        return rect.value_or(ItemRect{});
    }
    static ImVec2 centre(const ItemRect& rect) {
        return ImVec2((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    }

    // Scrolls the settings window's options until the item is in view.
    void reveal(const std::string& label) {
        for (int attempt = 0; attempt < 60; ++attempt) {
            frame();
            const ItemRect options = item("options");
            const ItemRect target = item(label);
            if (target.top >= options.top && target.bottom <= options.bottom) return;
            input_->mouse = centre(options);
            input_->wheel = target.top < options.top ? 1.0f : -1.0f;
        }
        ADD_FAILURE() << label << " never came into view";
    }

    // Moves the mouse onto the item, presses and releases the button.
    void click(const std::string& label) {
        input_->mouse = centre(item(label));
        frame();
        input_->left_button = true;
        frame();
        input_->left_button = false;
        frame();
    }

    // The same for an item of the tab on show, scrolled into view first.
    void click_option(const std::string& label) {
        reveal(label);
        click(label);
    }

    // Opens a combo's list and picks one of its entries.
    void choose(const std::string& combo, const std::string& entry) {
        click_option(combo);
        frame();
        click(combo + "/" + entry);
    }

    // Drags a slider from its middle by dx pixels.
    void drag(const std::string& label, float dx) {
        reveal(label);
        const ImVec2 start = centre(item(label));
        input_->mouse = start;
        frame();
        input_->left_button = true;
        frame();
        input_->mouse = ImVec2(start.x + dx, start.y);
        frames(2);
        input_->left_button = false;
        frame();
    }

    void press_keys(std::set<int> keys) {
        input_->keys = std::move(keys);
        frame();
        input_->keys.clear();
        frame();
    }
    // The key table index of one of the library's named keys.
    int named_key(ImGuiKey key) { return overlay_->io().KeyMap[key]; }

    void open_settings() {
        output_->toggle_settings(current_);
        frames(3);
    }

    test::Bmp capture(const std::string& name) {
        const fs::path folder = KELVRA2_OVERLAY_CAPTURES;
        fs::create_directories(folder);
        const fs::path path = folder / (name + ".bmp");
        output_->request_output_capture(path);
        frame();
        std::optional<test::Bmp> capture = test::read_bmp(path);
        EXPECT_TRUE(capture.has_value()) << path;
        return capture.value_or(test::Bmp{});
    }

    OffscreenSurface surface_{kOutput};
    SyntheticInput* input_ = nullptr;
    SettingsOverlay* overlay_ = nullptr;
    std::unique_ptr<PresentationOutput> output_;
    std::uint64_t now_us_ = 1'000'000;
    std::vector<std::uint32_t> picture_ = std::vector<std::uint32_t>(480 * 272, kGamePixel);
    HostSettings current_;
    OverlayResult asked_;
};

TEST_F(Overlay, ApplyHandsBackTheEditsAndSaveAsksToSaveThemToo) {
    open_settings();
    ASSERT_TRUE(output_->settings_open());
    click_option("##vsync");
    EXPECT_FALSE(overlay_->edited().vsync);
    EXPECT_FALSE(asked_.apply) << "an edit alone applies nothing";

    click("Apply");
    EXPECT_TRUE(asked_.apply);
    EXPECT_FALSE(asked_.save);
    EXPECT_FALSE(asked_.settings.vsync);
    EXPECT_EQ(asked_.settings.stick_deadzone, 25u);
    EXPECT_TRUE(output_->settings_open()) << "Apply leaves the window open";

    asked_ = {};
    click("Save");
    EXPECT_TRUE(asked_.apply);
    EXPECT_TRUE(asked_.save);
    EXPECT_FALSE(asked_.settings.vsync);
}

TEST_F(Overlay, DefaultsThenCloseChangesNothing) {
    current_.width = 2560;
    current_.height = 1440;
    open_settings();
    click("Defaults");
    EXPECT_EQ(overlay_->edited(), HostSettings{});
    click("Close");
    EXPECT_FALSE(output_->settings_open());
    EXPECT_FALSE(asked_.apply);
    EXPECT_FALSE(asked_.save);

    // Reopened, the window shows the settings in force again.
    open_settings();
    EXPECT_EQ(overlay_->edited(), current_);
    // Defaults and Apply apply the defaults.
    click("Defaults");
    click("Apply");
    EXPECT_EQ(asked_.settings, sanitize_settings(HostSettings{}));
}

TEST_F(Overlay, ClosingWithoutApplyKeepsTheSettingsInForce) {
    open_settings();
    click_option("##vsync");
    output_->toggle_settings(current_);
    frames(2);
    EXPECT_FALSE(asked_.apply);
    open_settings();
    EXPECT_TRUE(overlay_->edited().vsync);
}

// Dragged far past either end, every slider stops at its limits.
TEST_F(Overlay, SlidersStopAtTheirLimits) {
    struct Case {
        const char* tab;
        const char* slider;
        std::uint32_t HostSettings::*field;
        std::uint32_t InputBindings::*input_field;
        std::uint32_t minimum;
        std::uint32_t maximum;
    };
    const Case cases[] = {
        {"tab:Audio", "Master volume", &HostSettings::volume, nullptr, 0, 100},
        {"tab:Controls", "Stick deadzone", &HostSettings::stick_deadzone, nullptr, 5, 40},
        {"tab:Controls", "Right stick activation", nullptr, &InputBindings::camera_threshold, 5, 95},
        {"tab:Controls", "Mouse sensitivity", nullptr, &InputBindings::mouse_sensitivity, 10, 300},
        {"tab:Controls", "Camera pulse length", nullptr, &InputBindings::mouse_pulse_ms, 20, 250},
        {"tab:Controls", "Repeat interval", nullptr, &InputBindings::menu_repeat_ms, 80, 500},
        {"tab:Quality", "##percent", &HostSettings::render_percent, nullptr, 50, 200},
    };
    current_.input.menu_repeat_ms = 160;
    current_.render_percent = 100;
    open_settings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slider);
        click_option(c.tab);
        const auto value = [&] {
            const HostSettings& edited = overlay_->edited();
            return c.field != nullptr ? edited.*(c.field) : edited.input.*(c.input_field);
        };
        drag(c.slider, -2000.0f);
        EXPECT_EQ(value(), c.minimum);
        drag(c.slider, 2000.0f);
        EXPECT_EQ(value(), c.maximum);
    }
}

TEST_F(Overlay, HdrSlidersWaitForHdr) {
    open_settings();
    drag("##white", 2000.0f);
    EXPECT_EQ(overlay_->edited().paper_white, 200u) << "disabled while HDR is not active";
}

TEST_F(Overlay, AKeyCaptureStoresTheLastKeyOfTheScanOrder) {
    open_settings();
    click_option("tab:Controls");
    click_option("key_13");
    EXPECT_EQ(overlay_->capture_index(), 13);
    press_keys({scancode_of('K'), scancode_of(' ')});
    EXPECT_EQ(overlay_->capture_index(), -1);
    EXPECT_EQ(overlay_->edited().input.key[13], 32u);

    // Escape keeps the binding; Delete unbinds it.
    click_option("key_2");
    press_keys({named_key(ImGuiKey_Escape)});
    EXPECT_EQ(overlay_->edited().input.key[2], static_cast<std::uint32_t>('A'));
    click_option("key_2");
    press_keys({named_key(ImGuiKey_Delete)});
    EXPECT_EQ(overlay_->edited().input.key[2], 0u);
    EXPECT_EQ(overlay_->capture_index(), -1);

    // A keyboard preset ends a capture and sets every key.
    click_option("key_0");
    click_option("WASD keyboard");
    EXPECT_EQ(overlay_->capture_index(), -1);
    EXPECT_EQ(overlay_->edited().input.key[0], 32u);
    EXPECT_EQ(overlay_->edited().input.key[12], static_cast<std::uint32_t>('W'));
}

// The keys held when the capture began (the keyboard's way to press the
// binding's button) are not taken as the answer.
TEST_F(Overlay, AKeyCaptureIgnoresTheFrameItBeganIn) {
    open_settings();
    click_option("tab:Controls");
    reveal("key_5");
    input_->mouse = centre(item("key_5"));
    frame();
    input_->left_button = true;
    frame();
    input_->left_button = false;
    input_->keys = {scancode_of(256)};
    frame();
    EXPECT_EQ(overlay_->capture_index(), 5);
    input_->keys.clear();
    frames(2);
    EXPECT_EQ(overlay_->capture_index(), 5) << "still waiting";
    press_keys({scancode_of('9')});
    EXPECT_EQ(overlay_->edited().input.key[5], static_cast<std::uint32_t>('9'));
}

// A renderer this build does not have cannot be chosen; a stored choice of
// one is shown as missing and stays as it was on Apply.
TEST_F(Overlay, ARendererThisBuildLacksIsShownUnavailableAndKept) {
    current_.graphics_backend = kGraphicsBackendVulkan;
    open_settings();
    choose("##graphics_backend", "Direct3D 11 - not in this build");
    EXPECT_EQ(overlay_->edited().graphics_backend, kGraphicsBackendVulkan);
    EXPECT_TRUE(overlay_->item_rect("##graphics_backend/Vulkan (experimental) - not in this build"))
        << "the list stays open";
    press_keys({named_key(ImGuiKey_Escape)});
    click("Apply");
    EXPECT_EQ(asked_.settings.graphics_backend, kGraphicsBackendVulkan);

    choose("##graphics_backend", "Installation default");
    EXPECT_EQ(overlay_->edited().graphics_backend, kGraphicsBackendAuto);
}

TEST_F(Overlay, CombosAndPresetsEditTheirSettings) {
    open_settings();
    choose("##resolution", "2560 x 1440");
    EXPECT_EQ(overlay_->edited().width, 2560u);
    EXPECT_EQ(overlay_->edited().height, 1440u);
    choose("##resolution", "Desktop (automatic)");
    EXPECT_EQ(overlay_->edited().width, 0u);
    choose("##fps_cap", "144 fps");
    EXPECT_EQ(overlay_->edited().fps_cap, 144u);
    choose("##engine_fps", "240 (experimental)");
    EXPECT_EQ(overlay_->edited().engine_fps, 240u);

    click_option("tab:Quality");
    click_option("Handheld / low load");
    const HostSettings& edited = overlay_->edited();
    EXPECT_EQ(edited.width, 1280u);
    EXPECT_EQ(edited.height, 720u);
    EXPECT_EQ(edited.render_scale, 2u);
    EXPECT_EQ(edited.fps_cap, 60u);
    EXPECT_EQ(edited.engine_fps, 0u);
    EXPECT_EQ(overlay_->status_message(),
              "Low-load preset selected. Save to keep it; restart if the engine rate changed.");

    click_option("tab:Controls");
    choose("Controller labels", "PlayStation");
    choose("Cross / interact", "R1");
    EXPECT_EQ(overlay_->edited().input.pad[0], 10u);
    click_option("Default controller");
    EXPECT_EQ(overlay_->edited().input.pad[0], 0u);
}

// Each tab as the player sees it over the game's picture, kept in the build
// folder. The picture is the right way up: the title bar is at the top of
// the window.
TEST_F(Overlay, EachTabIsCapturedOverTheGame) {
    current_.show_performance = true;
    for (int i = 0; i < 150; ++i) {
        now_us_ += static_cast<std::uint64_t>(i % 7) * 1000;
        frame();
    }
    open_settings();
    for (const char* tab : {"Display", "Quality", "Performance", "Audio", "Controls"}) {
        SCOPED_TRACE(tab);
        click_option(std::string("tab:") + tab);
        frames(2);
        std::string name = tab;
        name[0] = static_cast<char>(name[0] - 'A' + 'a');
        const test::Bmp picture = capture("settings_" + name);
        ASSERT_EQ(picture.width, kOutput.width);
        const ItemRect tab_rect = item(std::string("tab:") + tab);
        EXPECT_NE(
            picture.rgb(static_cast<std::uint32_t>(centre(tab_rect).x), static_cast<std::uint32_t>(centre(tab_rect).y)),
            0x408020u)
            << "the tab is drawn over the game";
    }
    // The window's title bar (the active title colour) is at its top, its
    // background (nearly opaque over the game) below; the game fills the
    // 16:9 output around it.
    const test::Bmp picture = capture("settings_window");
    const ItemRect window = item("The Kelvra 2 PSP - Settings (F1)");
    const auto x = static_cast<std::uint32_t>(window.left) + 40;
    EXPECT_EQ(picture.rgb(x, static_cast<std::uint32_t>(window.top) + 4), 0x294A7Au) << "title bar";
    EXPECT_EQ(picture.rgb(x, static_cast<std::uint32_t>(window.bottom) - 4), 0x101518u) << "window background";
    EXPECT_EQ(picture.rgb(8, 8), 0x208040u) << "the game";
    output_->toggle_settings(current_);
    current_.input.input_hints = true;
    frames(3);
    const test::Bmp small = capture("performance_and_hints");
    const ItemRect hints = item("Input hints");
    EXPECT_GT(hints.top, static_cast<float>(kOutput.height) / 2) << "at the bottom";
    const ItemRect performance = item("Performance (F2)");
    EXPECT_LT(performance.bottom, static_cast<float>(kOutput.height) / 2) << "at the top";
    EXPECT_NE(small.rgb(static_cast<std::uint32_t>(centre(hints).x), static_cast<std::uint32_t>(centre(hints).y)),
              0x408020u);
}

}  // namespace
}  // namespace kelvra2::display
