/*
 * Ties the platform window, the renderer, the presentation output and the player's input together
 * and keeps the settings in force on them. With a window, construction loads the settings, builds
 * the surface before the output that draws on it, then runs apply_settings, which settles
 * placement before the scale that depends on the window's height. Each frame, pump_events routes
 * events to the overlay and the wheel count, gather_input turns the devices into one controller
 * state, and sync_render_view follows the window's size. select_savedata reuses the same window
 * for a modal question, through a DialogHost that reads the events itself.
 */
#include "display/window/native_window.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "display/input/savedata_dialog.hpp"
#include "platform/window/key_codes.hpp"
#include "platform/window/waitable_timer.hpp"
#include "runtime/environment.hpp"
#include "runtime/error.hpp"

namespace kelvra2::display {
namespace {

constexpr std::uint32_t kOverlayKey = 1;      // F1: the settings overlay
constexpr std::uint32_t kPerformanceKey = 2;  // F2: the performance window
constexpr float kPspAspect = 480.0f / 272.0f;

class HostPacingClock final : public PacingClock {
public:
    std::uint64_t now_ns() override { return platform::monotonic_ns(); }
    void sleep_until(std::uint64_t target_ns) override {
        if (!platform::sleep_until_ns(target_ns)) {
            // Without the clock's own wait, a plain sleep of what remains.
            const std::uint64_t now = platform::monotonic_ns();
            if (target_ns > now) {
                // 2500000000 ns left becomes 2 s and 500000000 ns, since the nanosecond part must
                // stay below a second.
                timespec rest{static_cast<time_t>((target_ns - now) / 1000000000),
                              static_cast<long>((target_ns - now) % 1000000000)};
                nanosleep(&rest, nullptr);
            }
        }
    }
};

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
}

// The presentation output on the platform window: the picture is copied
// into the window's back buffer and swapped.
class WindowSurface final : public OutputSurface {
public:
    explicit WindowSurface(platform::Window& window) : window_(window) {}

    platform::WindowSize size() const override { return window_.drawable_size(); }
    bool minimized() const override { return window_.minimized(); }
    bool visible() const override { return window_.shown(); }
    bool foreground() const override { return window_.focused(); }
    std::int32_t display() const override { return window_.display_index(); }
    bool hdr_supported() const override { return window_.hdr_output_supported(); }
    std::optional<double> peak_nits() const override { return std::nullopt; }
    bool exclusive() const override { return window_.mode() == platform::WindowMode::exclusive; }
    // Leaving exclusive mode lands in borderless; going back to a framed window is place_window's
    // work.
    bool set_exclusive(bool exclusive, platform::WindowSize size) override {
        std::string error;
        return window_.set_mode(exclusive ? platform::WindowMode::exclusive : platform::WindowMode::borderless, size,
                                error);
    }
    void show(gpu::Device& device, const gpu::DrawTarget& picture, bool vsync) override {
        const platform::WindowSize size = window_.drawable_size();
        device.copy_to_window(picture, size.width, size.height);
        window_.swap(vsync);
    }

private:
    // Not owned: the platform window has to outlive the surface.
    platform::Window& window_;
};

// Each side falls back by itself: a width of 1280 with height 0 on a 1920 x 1080 monitor gives
// 1280 x 1080.
platform::WindowSize configured_client_size(const HostSettings& settings, platform::WindowSize monitor) {
    return {settings.width != 0 ? settings.width : monitor.width,
            settings.height != 0 ? settings.height : monitor.height};
}

// Where a client area of this size starts along one axis: where it was
// wanted, moved inside the room from first on where it would reach out.
std::int32_t place_inside(std::int32_t wanted, std::uint32_t size, std::int32_t first, std::uint32_t room) {
    // With first 8, room 1000 and size 960, the last start is 48: a wanted 500 becomes 48, and -20
    // becomes 8. A size larger than the room puts last before first; the max below then leaves
    // first as the sole choice and keeps clamp's bounds in order.
    const std::int64_t last = std::int64_t{first} + room - size;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(wanted, first, std::max<std::int64_t>(first, last)));
}

}  // namespace

platform::WindowRect fit_window(platform::WindowSize wanted, platform::WindowPoint place, platform::WindowRect usable,
                                platform::WindowBorders borders) {
    // The room for the client area inside the frame, at least a pixel.
    const auto room = [](std::uint32_t whole, std::uint32_t frame) { return whole > frame ? whole - frame : 1u; };
    // Borders of 8 at the sides, 31 above and 8 below leave 1904 x 1041 of a 1920 x 1080 area.
    const std::uint32_t room_width = room(usable.width, borders.left + borders.right);
    const std::uint32_t room_height = room(usable.height, borders.top + borders.bottom);
    const std::int32_t left = usable.x + static_cast<std::int32_t>(borders.left);
    const std::int32_t top = usable.y + static_cast<std::int32_t>(borders.top);
    // Raised to at least 1 because both sides serve as divisors below.
    wanted = {std::max(wanted.width, 1u), std::max(wanted.height, 1u)};
    if (wanted.width <= room_width && wanted.height <= room_height) {
        return {place_inside(place.x, wanted.width, left, room_width),
                place_inside(place.y, wanted.height, top, room_height), wanted.width, wanted.height};
    }
    // Whichever side runs out of room first decides the scale.
    platform::WindowSize fitted{room_width, room_height};
    // Cross-multiplying compares the aspects without rounding, in 64 bits so the products fit. For
    // 3840 x 2160 in 1904 x 1041, 4112640 is above 3997440, so the height decides and the width
    // becomes 3997440 / 2160, cut to 1850.
    if (std::uint64_t{room_width} * wanted.height <= std::uint64_t{room_height} * wanted.width) {
        fitted.height = std::max<std::uint32_t>(
            1, static_cast<std::uint32_t>(std::uint64_t{room_width} * wanted.height / wanted.width));
    } else {
        fitted.width = std::max<std::uint32_t>(
            1, static_cast<std::uint32_t>(std::uint64_t{room_height} * wanted.width / wanted.height));
    }
    // A shrunk window ignores its earlier place: a width of 1850 in a room of 1904 starts 27
    // inside the left border.
    return {left + static_cast<std::int32_t>((room_width - fitted.width) / 2),
            top + static_cast<std::int32_t>((room_height - fitted.height) / 2), fitted.width, fitted.height};
}

// The keyboard, the mouse and the host clock as the controls mapping reads
// them, and the mapping itself.
class NativeWindow::Input final : public KeySource, public MouseSource, public HostClock {
public:
    Input(platform::Window* window, PacingClock& clock)
        : window_(window), clock_(clock), mapping(*this, *this, *this) {}

    bool key_down(std::uint32_t key_code) const override {
        return window_ != nullptr && platform::key_code_down(key_code);
    }
    MouseInput mouse() const override {
        MouseInput input;
        if (window_ != nullptr) {
            const platform::MouseState state = window_->mouse();
            input.x = state.x;
            input.y = state.y;
            input.right_button = state.right_button;
        }
        // Reading does not use the notches up: handle_event adds to them and gather_input clears
        // them once the mapping has run.
        input.wheel_notches = wheel_notches;
        return input;
    }
    std::uint64_t now_us() const override { return clock_.now_ns() / 1000; }

    float wheel_notches = 0.0f;

private:
    platform::Window* window_;
    PacingClock& clock_;

public:
    // Declared last because members are initialised in declaration order: the mapping is handed
    // this object as key source, mouse and clock, and must find window_ and clock_ already set.
    KeyboardMouseMapping mapping;
};

WindowSwitches WindowSwitches::from_environment() {
    WindowSwitches switches;
    switches.visible = quennivar::env_present("KELVRA2_WINDOW");
    switches.hidden = quennivar::env_present("KELVRA2_WINDOW_HIDDEN");
    switches.pace = quennivar::env_present("KELVRA2_PACE");
    switches.profile = quennivar::env_present("KELVRA2_PROFILE");
    switches.test_present_delay_ms =
        static_cast<std::uint32_t>(quennivar::env_u32("KELVRA2_TEST_PRESENT_DELAY_MS").value_or(0));
    switches.capture_bmp = env_path("KELVRA2_CAPTURE_BMP");
    switches.capture_frame = quennivar::env_u64("KELVRA2_CAPTURE_FRAME", kDefaultCaptureFrame);
    switches.capture_every = quennivar::env_u64("KELVRA2_CAPTURE_EVERY", 0);
    switches.capture_output_bmp = env_path("KELVRA2_CAPTURE_OUTPUT_BMP");
    return switches;
}

// The initialisers rely on the header's member order: host_clock_ comes before clock_, which may
// refer to it, and both come before input_ and pacer_, which take the clock. A clock given in the
// options is borrowed and must outlive this object.
NativeWindow::NativeWindow(const WindowSwitches& switches, platform::Window* window, gpu::NativeRenderer* renderer,
                           WindowOptions options)
    : switches_(switches),
      window_(window),
      renderer_(renderer),
      host_clock_(options.clock == nullptr ? std::make_unique<HostPacingClock>() : nullptr),
      clock_(options.clock != nullptr ? *options.clock : *host_clock_),
      pacing_(window != nullptr || switches.pace),
      input_(std::make_unique<Input>(window, clock_)),
      pacer_(clock_) {
    if (window_ == nullptr) {
        // A headless output capture: the picture the window would show at
        // the default settings' size, off the screen.
        if (switches_.capture_output_bmp && renderer_ != nullptr) {
            surface_ = std::make_unique<OffscreenSurface>(configured_client_size(settings_, kFallbackClientSize));
            output_ = std::make_unique<PresentationOutput>(renderer_->device(), *surface_, std::move(options.overlay));
        }
        return;
    }
    if (renderer_ == nullptr) throw quennivar::Error("A visible window requires the native renderer");
    settings_path_ = options.settings_path ? *options.settings_path : settings_path();
    settings_ = load_settings(settings_path_);
    gamepads_ = options.gamepads ? std::move(options.gamepads) : std::make_unique<GamepadInput>();
    window_->set_title(kWindowTitle);
    window_->set_size_limits(kMinimumClientSize, kMaximumClientSize);
    // A provisional size; apply_settings below places the window by the display's own bounds.
    window_->set_client_size(configured_client_size(settings_, kFallbackClientSize));
    surface_ = std::make_unique<WindowSurface>(*window_);
    output_ = std::make_unique<PresentationOutput>(renderer_->device(), *surface_, std::move(options.overlay));
    const platform::WindowPoint position = window_->position();
    const platform::WindowSize size = window_->client_size();
    // Recorded before apply_settings, because place_window takes the window's place from here; a
    // full-screen start then has a place to return to.
    windowed_rect_ = {position.x, position.y, size.width, size.height};
    // Old and new settings start out the same here; settings_applied_, still false, is what makes
    // place_window run even with no change.
    apply_settings(settings_);
    if (!switches_.hidden) window_->show();
}

NativeWindow::~NativeWindow() {
    // Both reports read the output's presentation count, so they come before the output is
    // released.
    report_missing_captures(std::cerr);
    write_statistics(std::cerr, statistics());
    // The output's targets go while the context is still there.
    output_.reset();
    surface_.reset();
}

std::uint64_t NativeWindow::presentation_count() const { return output_ ? output_->presentation_count() : 0; }

bool NativeWindow::foreground() const { return window_ != nullptr && window_->focused(); }

float NativeWindow::gain() const { return settings_.muted ? 0.0f : static_cast<float>(settings_.volume) / 100.0f; }

void NativeWindow::set_volume_listener(std::function<void(float)> listener) {
    volume_listener_ = std::move(listener);
    if (volume_listener_) volume_listener_(gain());
}

void NativeWindow::change_render_scale(float scale) {
    // sync_render_view calls this on every frame while a percent scale is set, so an unchanged
    // scale must not cost a flush.
    if (renderer_ == nullptr || scale == renderer_->render_scale()) return;
    // What the GE drew at the old scale reaches guest memory before its
    // targets go.
    if (memory_ != nullptr) renderer_->flush_framebuffers(*memory_);
    renderer_->set_render_scale(scale);
}

void NativeWindow::apply_settings(HostSettings settings) {
    // Sanitised first, so the comparisons below use the values that will be in force.
    settings = sanitize_settings(settings);
    const HostSettings previous = settings_;
    if (gamepads_) {
        gamepads_->set_stick(settings.stick_deadzone, settings.right_stick_camera);
        gamepads_->set_bindings(settings.input);
    }
    input_->mapping.reset_input();
    const bool placement_changed = settings.window_mode != previous.window_mode || settings.width != previous.width ||
                                   settings.height != previous.height;
    if (window_ != nullptr) {
        renderer_->set_anisotropy(settings.anisotropy);
        // A fixed scale can be set now; a percent scale depends on the client height and waits
        // until the window is placed.
        if (settings.render_percent == 0) change_render_scale(static_cast<float>(settings.render_scale));
    }
    if (settings.fps_cap != previous.fps_cap) schedule_.restart_cap();
    if (output_ && window_ != nullptr && placement_changed) output_->leave_exclusive();
    settings_ = settings;
    // settings_ must already be the new ones, as place_window reads its target from them and gets
    // the old ones only as previous.
    if (window_ != nullptr && (placement_changed || !settings_applied_)) place_window(previous);
    if (window_ != nullptr && settings_.render_percent != 0) {
        change_render_scale(settings_.effective_render_scale(window_->client_size().height));
    }
    sync_render_view();
    settings_applied_ = true;
    if (volume_listener_) volume_listener_(gain());
    pacer_.request_resync();
}

void NativeWindow::place_window(const HostSettings& previous) {
    if (settings_.window_mode != kWindowModeWindowed) {
        // Taken only when a framed window is about to go full screen. At start-up previous already
        // holds the full-screen mode, so the constructor's rectangle stays.
        if (previous.window_mode == kWindowModeWindowed && window_->mode() == platform::WindowMode::windowed) {
            const platform::WindowPoint position = window_->position();
            const platform::WindowSize size = window_->client_size();
            windowed_rect_ = {position.x, position.y, size.width, size.height};
        }
        // Full screen starts borderless; the output enters exclusive mode
        // once the window is seen in the foreground. A display that cannot
        // be asked leaves the window where it is.
        if (!window_->display_bounds()) return;
        std::string error;
        if (window_->mode() != platform::WindowMode::borderless) {
            window_->set_mode(platform::WindowMode::borderless, {}, error);
        }
        return;
    }
    std::string error;
    if (window_->mode() != platform::WindowMode::windowed) window_->set_mode(platform::WindowMode::windowed, {}, error);
    const std::optional<platform::WindowRect> monitor = window_->display_bounds();
    const platform::WindowSize monitor_size =
        monitor ? platform::WindowSize{monitor->width, monitor->height} : kFallbackClientSize;
    // A size left to the monitor asks for the whole display, which fit_window then shrinks to make
    // room for the borders: 1920 x 1080 in a room of 1904 x 1041 becomes 1850 x 1041.
    const platform::WindowSize wanted = configured_client_size(settings_, monitor_size);
    platform::WindowRect placed{windowed_rect_.x, windowed_rect_.y, wanted.width, wanted.height};
    // A stored size from a larger screen must not put the window (and the
    // overlay drawn in it) off this one.
    if (const std::optional<platform::WindowRect> usable = window_->usable_bounds()) {
        placed = fit_window(wanted, {windowed_rect_.x, windowed_rect_.y}, *usable, window_->borders());
        if (placed.width != wanted.width || placed.height != wanted.height) {
            std::cerr << "[window] " << wanted.width << " x " << wanted.height
                      << " does not fit the display's usable area of " << usable->width << " x " << usable->height
                      << "; the window opens at " << placed.width << " x " << placed.height
                      << " (the settings keep their size)\n";
        }
    }
    window_->set_client_size({placed.width, placed.height});
    // windowed_rect_ keeps the earlier place; it is taken again when the window next leaves its
    // frame for full screen.
    window_->set_position({placed.x, placed.y});
}

void NativeWindow::sync_render_view() {
    if (renderer_ == nullptr || window_ == nullptr) return;
    const platform::WindowSize size = window_->client_size();
    const Viewport viewport = aspect_viewport(size.width, size.height, settings_.aspect);
    if (viewport.height == 0) return;
    // handle_event has no case for a resize; calling this on each shown frame is what brings the
    // percent scale up to date.
    if (settings_.render_percent != 0) change_render_scale(settings_.effective_render_scale(size.height));
    const bool follow_output = settings_.match_camera_aspect && settings_.aspect != kAspectNative;
    renderer_->set_display_aspect(
        follow_output ? static_cast<float>(viewport.width) / static_cast<float>(viewport.height) : kPspAspect);
}

void NativeWindow::pump_events() {
    if (window_ == nullptr) return;
    platform::WindowEvent event;
    while (window_->poll_event(event)) handle_event(event);
}

void NativeWindow::handle_event(const platform::WindowEvent& event) {
    // A return keeps an event from the output, a break passes it on. A repeat of F1 or F2 fails
    // the tests and goes on to the output like other keys.
    switch (event.kind) {
        case platform::WindowEventKind::close: closed_ = true; return;
        case platform::WindowEventKind::key_down:
            // Holding the key toggles once: the keyboard's repeats do not.
            if (output_ && !event.repeat && event.function_key == kOverlayKey) {
                output_->toggle_settings(settings_);
                return;
            }
            if (output_ && !event.repeat && event.function_key == kPerformanceKey) {
                // Changes settings_ directly, without apply_settings, so placement and pacing are
                // untouched and a later save can include the choice.
                settings_.show_performance = !settings_.show_performance;
                output_->set_show_performance(settings_.show_performance);
                return;
            }
            break;
        case platform::WindowEventKind::mouse_wheel: input_->wheel_notches += event.wheel; break;
        default: break;
    }
    if (output_) output_->handle_event(event);
}

ctrl::ControllerState NativeWindow::gather_input(bool& overlay_open) {
    ctrl::ControllerState pad;
    if (gamepads_) pad = gamepads_->poll(!overlay_open && foreground());
    if (gamepads_ && output_ && gamepads_->toggle_pressed(foreground())) {
        output_->toggle_settings(settings_);
        // Reported back through the reference, so map_input below and present both act on the new
        // state in this same frame.
        overlay_open = output_->settings_open();
        input_->mapping.reset_input();
        input_->mapping.latch_held_keys();
        pacer_.request_resync();
    }
    // Runs before the mapping, so buttons held over from a dialog or the overlay are taken out
    // before the pad and keyboard are combined.
    pad = input_->mapping.apply_pad_suppression(pad);
    const ctrl::ControllerState state = input_->mapping.map_input(settings_.input, pad, !overlay_open && foreground());
    // Cleared only after map_input, which can read the notches through mouse(); each notch counts
    // for one frame.
    input_->wheel_notches = 0.0f;
    return state;
}

// Used when the overlay closes and when a dialog ends in an exception; the latter passes false and
// so skips the extra gamepad poll.
void NativeWindow::reset_input_after_interruption(bool poll_pads) {
    input_->wheel_notches = 0.0f;
    input_->mapping.reset_input();
    input_->mapping.latch_held_keys();
    // Buttons still held when the game gets its input back count only once
    // released.
    if (poll_pads && gamepads_) input_->mapping.suppress_pad_buttons(gamepads_->poll(true).buttons);
    pacer_.request_resync();
}

// ---- The savedata question ----

class NativeWindow::DialogWindow final : public DialogHost {
public:
    explicit DialogWindow(NativeWindow& window) : window_(window) {}

    // Input is DialogHost's type here, found in the base class before NativeWindow's own Input.
    // Events are drained directly and not through handle_event, so F1, F2 and the wheel do not
    // reach the overlay or the wheel count during a question, and the inputs come back in the
    // order they were polled.
    std::vector<Input> pump(const DialogPanel& panel) override {
        std::vector<Input> inputs;
        platform::WindowEvent event;
        while (window_.window_->poll_event(event)) {
            switch (event.kind) {
                case platform::WindowEventKind::close:
                    // Set here as well as reported to the dialog, so the next present returns
                    // false and later savedata requests return at once.
                    window_.closed_ = true;
                    inputs.push_back({Input::Kind::closed});
                    break;
                case platform::WindowEventKind::key_down:
                    if (const std::optional<Input> input = key_input(event)) inputs.push_back(*input);
                    break;
                case platform::WindowEventKind::mouse_button:
                    if (event.button != platform::kMouseLeft) break;
                    if (const std::optional<DialogAnswer> answer = clicked(panel, event.x, event.y)) {
                        inputs.push_back({Input::Kind::answer, *answer});
                    }
                    break;
                default: break;
            }
        }
        return inputs;
    }

    std::optional<std::uint32_t> poll_pad() override {
        if (!window_.gamepads_) return std::nullopt;
        const bool foreground = window_.foreground();
        const std::uint32_t buttons = window_.gamepads_->poll(true).buttons;
        // A chord pressed during the dialog must not open the overlay
        // afterwards.
        window_.gamepads_->toggle_pressed(false);
        // None means the pads are not being read; 0 means they were read with no button down.
        if (!foreground) return std::nullopt;
        return buttons;
    }

    void show(const DialogPicture& picture) override {
        window_.output_->show_panel(picture.width, picture.height, picture.pixels);
    }
    void redraw() override { window_.present_output(false); }
    std::uint64_t now_ns() override { return window_.clock_.now_ns(); }
    void sleep_until(std::uint64_t target_ns) override { window_.clock_.sleep_until(target_ns); }

private:
    static std::optional<Input> key_input(const platform::WindowEvent& event) {
        // A key held since before the dialog only repeats; it answers
        // nothing.
        if (event.repeat) return std::nullopt;
        switch (event.key_code) {
            case 'Y': return Input{Input::Kind::answer, DialogAnswer::yes};
            case 'N': return Input{Input::Kind::answer, DialogAnswer::no};
            case kKeyEscape: return Input{Input::Kind::answer, DialogAnswer::cancel};
            // Enter and Space do not carry an answer, unlike Y, N and Escape: what they activate
            // is up to the dialog.
            case kKeyEnter:
            case kKeySpace: return Input{Input::Kind::activate};
            case kKeyRight:
            case kKeyTab: return Input{Input::Kind::next};
            case kKeyLeft: return Input{Input::Kind::previous};
            default: return std::nullopt;
        }
    }

    // The button under a click, through the panel's place in the output.
    std::optional<DialogAnswer> clicked(const DialogPanel& panel, std::int32_t x, std::int32_t y) const {
        const std::optional<PanelPlacement> placement = window_.output_->panel_placement();
        // No placement means no panel to hit, and zero sizes would divide by zero below.
        if (!placement || placement->width == 0 || placement->height == 0) return std::nullopt;
        const platform::WindowSize client = window_.window_->client_size();
        const platform::WindowSize drawable = window_.window_->drawable_size();
        if (client.width == 0 || client.height == 0) return std::nullopt;
        // Clicks come in client units, the panel is placed in drawable pixels: with a client 960
        // wide and a drawable 1920 wide, x 500 becomes 1000.
        const double output_x = static_cast<double>(x) * drawable.width / client.width;
        const double output_y = static_cast<double>(y) * drawable.height / client.height;
        // Undoes the panel's placement and scaling: output x 1000 on a panel at 600, 800 wide, is
        // half of the way across DialogPanel::kWidth.
        const double panel_x = (output_x - placement->x) * DialogPanel::kWidth / placement->width;
        const double panel_y = (output_y - placement->y) * panel.height() / placement->height;
        return panel.button_at(static_cast<std::int32_t>(panel_x), static_cast<std::int32_t>(panel_y));
    }

    NativeWindow& window_;
};

std::optional<std::string> NativeWindow::select_savedata(std::uint32_t mode, const std::vector<std::string>& names) {
    // Done before the checks, so input state is dropped even when the call throws or asks nothing.
    input_->mapping.reset_input();
    input_->wheel_notches = 0.0f;
    if (window_ == nullptr || !output_) throw quennivar::Error("Savedata selection requires a visible window");
    // A closed window asks nothing more: the run ends at its next boundary,
    // and a question now would hold it there until answered.
    if (names.empty() || closed_) return std::nullopt;
    if (!dialog_font_) dialog_font_ = open_dialog_font();
    for (const std::string& name : names) {
        const DialogPanel panel(kSavedataDialogTitle, savedata_question(mode, name), *dialog_font_);
        DialogWindow host(*this);
        DialogAnswer answer = DialogAnswer::cancel;
        // If the dialog throws, the panel must still leave the output, or later frames could be
        // shown with it; the exception then goes on to the caller.
        try {
            answer = ask_dialog(host, panel);
        } catch (...) {
            output_->clear_panel();
            reset_input_after_interruption(false);
            throw;
        }
        output_->clear_panel();
        // Keys and buttons that answered the dialog do not reach the game.
        if (gamepads_) input_->mapping.suppress_pad_buttons(gamepads_->poll(true).buttons);
        input_->mapping.latch_held_keys();
        pacer_.request_resync();
        // No goes on to the next name: with A, B and C, the answers no and yes return B, and C is
        // never asked. No to all of them gives nothing, as cancel does.
        if (answer == DialogAnswer::yes) return name;
        if (answer == DialogAnswer::cancel) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace kelvra2::display
