#pragma once
// The host window that shows the game, and its per-frame work. For every
// frame buffer the game sets, present pumps the window's events, feeds the
// keyboard, mouse and gamepads to the emulated controller, converts the
// guest frame into the window's 480 x 272 picture, writes the captures asked
// for, paces the host clock against guest time, decides whether the frame is
// presented or skipped, presents it through the presentation output, and
// holds the game while the settings overlay is open. It also holds the
// settings in force and applies them (window mode and size, the renderer's
// scale and anisotropy, the controls, the volume), and asks the savedata
// question in the window.
//
// Without a platform window (a headless run that wants pacing or captures)
// the object has no output and no gamepads, and serves conversion, frame
// captures and pacing only; when an output capture is asked for, it
// presents into an off-screen surface the size of the settings' output so
// the capture shows what the window would.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "display/controller.hpp"
#include "display/display.hpp"
#include "display/host_settings.hpp"
#include "display/input/gamepads.hpp"
#include "display/input/keyboard_mouse.hpp"
#include "display/window/frame_image.hpp"
#include "display/window/frame_pacing.hpp"
#include "display/window/overlay_layer.hpp"
#include "display/window/presentation_output.hpp"
#include "graphics/renderer/native_renderer.hpp"
#include "platform/glyphs/glyph_source.hpp"
#include "platform/window/sdl_window.hpp"
#include "runtime/guest_memory.hpp"

namespace kelvra2::display {

inline constexpr const char* kWindowTitle = "The Kelvra 2 PSP \u2014 development build";
// The client size of a window whose settings leave the size to the monitor,
// before the settings are applied.
inline constexpr platform::WindowSize kFallbackClientSize{960, 544};
inline constexpr platform::WindowSize kMinimumClientSize{480, 272};
inline constexpr platform::WindowSize kMaximumClientSize{8000, 4600};
inline constexpr std::uint64_t kDefaultCaptureFrame = 60;
inline constexpr std::uint64_t kPausePeriodNs = 16667000;  // the held game's redraws, about 60 a second

// Where a window in a frame goes on its display: at the client size the
// settings ask for when that fits the display's usable area with the
// window's borders, else at the largest size of the same aspect that fits,
// centred; at its earlier place, moved inside the area where it would
// reach out of it. The settings stay as they are either way.
platform::WindowRect fit_window(platform::WindowSize wanted, platform::WindowPoint place, platform::WindowRect usable,
                                platform::WindowBorders borders);

// What the window is asked to do, read once at start-up.
struct WindowSwitches {
    bool visible = false;                     // KELVRA2_WINDOW: a window on the screen
    bool hidden = false;                      // KELVRA2_WINDOW_HIDDEN: created, never shown
    bool pace = false;                        // KELVRA2_PACE: pacing without a window
    bool profile = false;                     // KELVRA2_PROFILE
    std::uint32_t test_present_delay_ms = 0;  // KELVRA2_TEST_PRESENT_DELAY_MS
    // KELVRA2_CAPTURE_BMP: the converted frame, at frame capture_frame
    // (KELVRA2_CAPTURE_FRAME, 60 by default) and every capture_every frames
    // (KELVRA2_CAPTURE_EVERY, 0: never).
    std::optional<std::filesystem::path> capture_bmp;
    std::uint64_t capture_frame = kDefaultCaptureFrame;
    std::uint64_t capture_every = 0;
    // KELVRA2_CAPTURE_OUTPUT_BMP: the presented picture of frame
    // capture_frame, or of the next frame presented after it.
    std::optional<std::filesystem::path> capture_output_bmp;

    static WindowSwitches from_environment();
};

// What a window can be given instead of what it makes itself.
struct WindowOptions {
    std::unique_ptr<OverlayLayer> overlay;               // default: none
    std::unique_ptr<GamepadInput> gamepads;              // default: SDL's, with a window
    PacingClock* clock = nullptr;                        // default: the host's monotonic clock
    std::optional<std::filesystem::path> settings_path;  // default: settings_path()
};

class NativeWindow {
public:
    // window: the platform window whose context the renderer draws with,
    // or null for a headless run. A window needs the renderer; throws
    // quennivar::Error "A visible window requires the native renderer".
    // With a window the settings are read from the settings file and
    // applied, and the window is shown unless switches.hidden.
    NativeWindow(const WindowSwitches& switches, platform::Window* window, gpu::NativeRenderer* renderer,
                 WindowOptions options = {});
    // Prints what a capture could not write and the statistics lines.
    ~NativeWindow();
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    // One frame buffer the game set, at guest time guest_us. False once the
    // player has closed the window (nothing is presented then).
    bool present(quennivar::GuestMemory& memory, const Display::Framebuffer& framebuffer, std::uint64_t guest_us,
                 ctrl::Controller& controller);
    // Waits until the host time of guest time guest_us; nothing without
    // pacing.
    void pace(std::uint64_t guest_us);

    // The capture file of the current picture. Throws quennivar::Error
    // "Cannot write framebuffer capture".
    void write_capture(const std::filesystem::path& path);
    // Converts the last frame buffer again from guest memory (before a
    // final capture).
    void refresh_last_frame(const quennivar::GuestMemory& memory);

    // Which slot the player wants for a savedata request: asks about each
    // name in turn; none once the player has closed the window. Throws
    // quennivar::Error "Savedata selection requires a visible window"
    // without one.
    std::optional<std::string> select_savedata(std::uint32_t mode, const std::vector<std::string>& names);

    // Replaces the volume listener and tells it the gain at once: 0 when
    // muted, else volume / 100.
    void set_volume_listener(std::function<void(float)> listener);
    void apply_settings(HostSettings settings);
    // The renderer's display aspect (and scale, when it follows the output)
    // from the window's size.
    void sync_render_view();

    std::uint64_t presentation_count() const;
    bool closed() const { return closed_; }
    bool pacing() const { return pacing_; }
    const HostSettings& settings() const { return settings_; }
    const FrameImage& frame() const { return frame_; }
    std::uint64_t frames_converted() const { return frames_converted_; }
    FrameStatistics statistics() const;
    PresentationOutput* output() { return output_.get(); }
    // The place and client size of the window the last time it was
    // windowed, restored when it returns to a frame.
    platform::WindowRect windowed_rect() const { return windowed_rect_; }

    // What a run that ended before a capture was taken says on standard
    // error, one line per capture that was asked for and never written.
    void report_missing_captures(std::ostream& out) const;

private:
    class Input;
    class DialogWindow;

    void pump_events();
    // This frame's controller state from the gamepads, keyboard and mouse;
    // the gamepads' chord may open or close the overlay.
    ctrl::ControllerState gather_input(bool& overlay_open);
    void handle_event(const platform::WindowEvent& event);
    bool foreground() const;
    void convert_frame(const quennivar::GuestMemory& memory);
    void take_frame_captures();
    void decide_and_present();
    void hold_while_overlay_open(ctrl::Controller& controller);
    void present_output(bool new_frame);
    void place_window(const HostSettings& previous);
    void change_render_scale(float scale);
    float gain() const;
    void reset_input_after_interruption(bool poll_pads);

    WindowSwitches switches_;
    platform::Window* window_;
    gpu::NativeRenderer* renderer_;
    std::unique_ptr<PacingClock> host_clock_;  // when no clock was given
    PacingClock& clock_;
    bool pacing_;
    bool closed_ = false;
    bool settings_applied_ = false;
    HostSettings settings_;
    std::filesystem::path settings_path_;
    platform::WindowRect windowed_rect_;
    std::function<void(float)> volume_listener_;

    FrameImage frame_;
    Display::Framebuffer last_framebuffer_;
    quennivar::GuestMemory* memory_ = nullptr;  // of the last present, for write-backs and views
    std::uint64_t guest_us_ = 0;                // of the frame being presented

    std::unique_ptr<Input> input_;
    std::unique_ptr<GamepadInput> gamepads_;
    std::unique_ptr<OutputSurface> surface_;
    std::unique_ptr<PresentationOutput> output_;
    std::unique_ptr<platform::GlyphSource> dialog_font_;

    FramePacer pacer_;
    FrameSchedule schedule_;
    FrameTiming timing_;
    std::uint64_t frames_converted_ = 0;
    std::uint64_t conversion_ns_ = 0;
    std::uint64_t scaled_presentations_ = 0;
    std::uint64_t frame_captures_written_ = 0;
    std::uint64_t output_captures_written_ = 0;
};

}  // namespace kelvra2::display
