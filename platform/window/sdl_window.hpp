#pragma once
// The native window: an SDL window with the process's OpenGL 4.5 core
// context, its event queue, its size and place on the screen, input focus,
// minimising, the bounds of the display it is on, and the three ways of
// showing it: in a frame, as a borderless window over the whole display
// (SDL's desktop full screen) and in exclusive full screen with a display
// mode of its own. The context is current on the creating thread for the
// window's whole life, and the renderer's device draws with it.
//
// HDR output does not exist here: the window reports it unsupported.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelvra2::platform {

struct WindowPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const WindowPoint&) const = default;
};

struct WindowSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowSize&) const = default;
};

struct WindowRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowRect&) const = default;
};

// The window manager's frame around the client area, in screen
// coordinates; all 0 where there is none or it cannot be asked.
struct WindowBorders {
    std::uint32_t top = 0;
    std::uint32_t left = 0;
    std::uint32_t bottom = 0;
    std::uint32_t right = 0;
    bool operator==(const WindowBorders&) const = default;
};

enum class WindowEventKind : std::uint8_t {
    close,         // the player asked to close the window
    key_down,      // key_code, function_key, repeat
    mouse_wheel,   // wheel
    mouse_button,  // button pressed at x, y
    resized,       // the client area changed size
    moved,         // the window moved (perhaps onto another display)
    focus_gained,
    focus_lost,
    minimized,
    restored,
    other,  // anything else; only for whoever reads the native event
};

// Mouse buttons of WindowEvent::button.
inline constexpr std::uint32_t kMouseLeft = 1;
inline constexpr std::uint32_t kMouseRight = 3;

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::other;
    // Keys: the settings' key code (32, '0'-'9', 'A'-'Z', 256-263) when the
    // key has one, else 0; function keys F1-F12 as 1-12 in function_key.
    std::uint32_t key_code = 0;
    std::uint32_t function_key = 0;
    bool repeat = false;  // a key-down the keyboard's auto-repeat made
    float wheel = 0.0f;   // notches; positive turns away from the player
    std::uint32_t button = 0;
    std::int32_t x = 0;  // client coordinates
    std::int32_t y = 0;
    // The SDL event, valid until the next poll: for a user-interface
    // library's own back end.
    const void* native = nullptr;
};

struct MouseState {
    float x = 0.0f;  // client coordinates
    float y = 0.0f;
    bool right_button = false;
};

enum class WindowMode : std::uint8_t { windowed, borderless, exclusive };

class Window {
public:
    // A window of width x height client pixels at the system's default
    // place, created hidden: show() shows it.
    struct Options {
        std::string title;
        std::uint32_t width = 960;
        std::uint32_t height = 544;
    };

    // Throws quennivar::Error "Cannot create native display window: " and
    // SDL's reason, or "Create OpenGL context: " and SDL's reason.
    static std::unique_ptr<Window> create(const Options& options);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The next event of this window, if any.
    bool poll_event(WindowEvent& event);

    WindowSize client_size() const;
    // The back buffer's size in pixels (the client size unless the display
    // scales).
    WindowSize drawable_size() const;
    WindowPoint position() const;
    void set_position(WindowPoint point);
    void set_client_size(WindowSize size);
    void set_size_limits(WindowSize minimum, WindowSize maximum);
    void set_title(const std::string& title);

    void show();
    bool shown() const;
    bool minimized() const { return minimized_; }
    // Whether the window has the keyboard: it is the foreground window.
    bool focused() const;

    // The display the window is on (mostly), and its bounds.
    std::int32_t display_index() const;
    std::optional<WindowRect> display_bounds() const;
    // The part of that display windows may cover: its bounds less the
    // desktop's panels and docks.
    std::optional<WindowRect> usable_bounds() const;
    WindowBorders borders() const;

    // Windowed keeps the window's size and place; borderless covers the
    // display; exclusive switches the display to width x height (the
    // display's own size for 0). False, with SDL's reason in error, when
    // the switch failed.
    bool set_mode(WindowMode mode, WindowSize exclusive_size, std::string& error);
    WindowMode mode() const;

    MouseState mouse() const;

    // Shows the back buffer. vsync waits for the display's vertical blank
    // where the driver can.
    void swap(bool vsync);

    bool hdr_output_supported() const { return false; }

    std::uint32_t id() const;
    // SDL's window and context, for a user-interface library's back end.
    void* native_window() const { return window_; }
    void* native_context() const { return context_; }

private:
    Window() = default;

    void* window_ = nullptr;
    void* context_ = nullptr;
    bool minimized_ = false;
    std::optional<bool> swap_interval_vsync_;
    alignas(8) std::array<std::uint8_t, 64> native_event_{};  // the SDL event last polled
};

}  // namespace kelvra2::platform
