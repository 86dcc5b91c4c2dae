/*
 * Drives one SDL window and its OpenGL 4.5 core context, and translates SDL's events and window
 * state into the header's own types. Window::create builds the two in a fixed order and the
 * destructor takes them down in reverse; the other methods work on the stored handle. poll_event
 * pulls from SDL's queue, keeps the raw event in the window's own buffer and updates the minimised
 * flag, so minimized() is only as fresh as the last poll.
 */
#include "platform/window/sdl_window.hpp"

#include <SDL.h>

#include <string>

#include "platform/window/key_codes.hpp"
#include "runtime/error.hpp"

namespace kelvra2::platform {
namespace {

SDL_Window* sdl(void* window) { return static_cast<SDL_Window*>(window); }

// Numbers F1-F12 by their distance from F1, since SDL's scancodes for them run without a gap: F5
// lies 4 after F1 and gives 5. Every other key, F13 and up included, gives 0.
std::uint32_t function_key_of(SDL_Scancode scancode) {
    if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12) {
        return static_cast<std::uint32_t>(scancode - SDL_SCANCODE_F1) + 1;
    }
    return 0;
}

WindowEventKind window_event_kind(std::uint8_t event) {
    switch (event) {
        case SDL_WINDOWEVENT_CLOSE: return WindowEventKind::close;
        // SIZE_CHANGED comes for a change by the user as well as by a call;
        // SDL_WINDOWEVENT_RESIZED, which can follow it, falls to other, so one change is not
        // reported twice.
        case SDL_WINDOWEVENT_SIZE_CHANGED: return WindowEventKind::resized;
        case SDL_WINDOWEVENT_MOVED: return WindowEventKind::moved;
        case SDL_WINDOWEVENT_FOCUS_GAINED: return WindowEventKind::focus_gained;
        case SDL_WINDOWEVENT_FOCUS_LOST: return WindowEventKind::focus_lost;
        case SDL_WINDOWEVENT_MINIMIZED: return WindowEventKind::minimized;
        // All three mean the window is on screen again, so poll_event clears the minimised flag
        // for each.
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_SHOWN: return WindowEventKind::restored;
        default: return WindowEventKind::other;
    }
}

// The bounds of the window's display as SDL's query (SDL_GetDisplayBounds
// and the like) gives them.
std::optional<WindowRect> bounds_of_display(SDL_Window* window, int (*query)(int, SDL_Rect*)) {
    const int display = SDL_GetWindowDisplayIndex(window);
    SDL_Rect bounds;
    // The tests run left to right: the query is made only for a valid display, and bounds, which
    // starts uninitialised, is read only after the query succeeded. Sizes of 0 or less give
    // nullopt, so the casts below cannot wrap.
    if (display < 0 || query(display, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0) return std::nullopt;
    return WindowRect{bounds.x, bounds.y, static_cast<std::uint32_t>(bounds.w), static_cast<std::uint32_t>(bounds.h)};
}

// SDL's reason is copied into the message before the stack unwinds, so the SDL calls in ~Window
// cannot replace it.
[[noreturn]] void fail(const std::string& step) { throw quennivar::Error(step + ": " + SDL_GetError()); }

}  // namespace

std::unique_ptr<Window> Window::create(const Options& options) {
    // Exclusive full screen must survive the window losing the keyboard;
    // the presentation leaves it itself.
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) fail("Cannot create native display window");
    // Made before the SDL objects so that a failure further down destroys whatever exists by then;
    // ~Window skips handles that are still null.
    std::unique_ptr<Window> window(new Window());
    // SDL goes by these attributes when it creates the window and the context, so they have to be
    // set before both.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // Everything is drawn into render targets; the back buffer only takes
    // the finished picture.
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_Window* created = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                           static_cast<int>(options.width), static_cast<int>(options.height),
                                           SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
    if (created == nullptr) fail("Cannot create native display window");
    window->window_ = created;
    window->context_ = SDL_GL_CreateContext(created);
    if (window->context_ == nullptr) fail("Create OpenGL context");
    if (SDL_GL_MakeCurrent(created, window->context_) != 0) fail("Make OpenGL context current");
    return window;
}

Window::~Window() {
    if (context_ != nullptr) SDL_GL_DeleteContext(context_);
    if (window_ != nullptr) SDL_DestroyWindow(sdl(window_));
    // SDL's video stays up for the rest of the process: shutting it down
    // unloads the GL driver, whose few start-up allocations then show as
    // leaks of an unknown module, and a later window would load it all
    // again.
}

// Takes events off SDL's queue until one is to be returned; false means the queue is empty. Window
// events of other windows are dropped on the way, so event may have been reset even when false
// comes back: read it only after true.
bool Window::poll_event(WindowEvent& event) {
    // The buffer is a plain byte array so that the header needs no SDL include; the assertion
    // stops the build if SDL's event outgrows it.
    static_assert(sizeof(SDL_Event) <= sizeof(native_event_));
    const std::uint32_t own_id = id();
    SDL_Event& native = *reinterpret_cast<SDL_Event*>(native_event_.data());
    while (SDL_PollEvent(&native) != 0) {
        // Clears what an earlier event left, so that fields the new kind does not use hold their
        // defaults.
        event = WindowEvent{};
        event.native = &native;
        switch (native.type) {
            case SDL_QUIT: event.kind = WindowEventKind::close; return true;
            case SDL_WINDOWEVENT:
                if (native.window.windowID != own_id) continue;
                event.kind = window_event_kind(native.window.event);
                if (event.kind == WindowEventKind::minimized) minimized_ = true;
                if (event.kind == WindowEventKind::restored) minimized_ = false;
                return true;
            case SDL_KEYDOWN:
                event.kind = WindowEventKind::key_down;
                event.key_code = event_key_code(native.key.keysym.sym, native.key.keysym.scancode);
                event.function_key = function_key_of(native.key.keysym.scancode);
                event.repeat = native.key.repeat != 0;
                return true;
            case SDL_MOUSEWHEEL: {
                event.kind = WindowEventKind::mouse_wheel;
                const float notches = native.wheel.preciseY;
                // A flipped wheel (natural scrolling) reports its sign reversed; negating it keeps
                // positive for away from the player: -1.5 flipped gives 1.5.
                event.wheel = native.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -notches : notches;
                return true;
            }
            case SDL_MOUSEBUTTONDOWN:
                event.kind = WindowEventKind::mouse_button;
                event.button = native.button.button;
                event.x = native.button.x;
                event.y = native.button.y;
                return true;
            default: event.kind = WindowEventKind::other; return true;
        }
    }
    return false;
}

WindowSize Window::client_size() const {
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(sdl(window_), &width, &height);
    // Clamped before the cast, as a negative int would turn into a huge unsigned size.
    return {static_cast<std::uint32_t>(width > 0 ? width : 0), static_cast<std::uint32_t>(height > 0 ? height : 0)};
}

WindowSize Window::drawable_size() const {
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(sdl(window_), &width, &height);
    return {static_cast<std::uint32_t>(width > 0 ? width : 0), static_cast<std::uint32_t>(height > 0 ? height : 0)};
}

WindowPoint Window::position() const {
    WindowPoint point;
    SDL_GetWindowPosition(sdl(window_), &point.x, &point.y);
    return point;
}

void Window::set_position(WindowPoint point) { SDL_SetWindowPosition(sdl(window_), point.x, point.y); }

void Window::set_client_size(WindowSize size) {
    SDL_SetWindowSize(sdl(window_), static_cast<int>(size.width), static_cast<int>(size.height));
}

void Window::set_size_limits(WindowSize minimum, WindowSize maximum) {
    SDL_SetWindowMinimumSize(sdl(window_), static_cast<int>(minimum.width), static_cast<int>(minimum.height));
    SDL_SetWindowMaximumSize(sdl(window_), static_cast<int>(maximum.width), static_cast<int>(maximum.height));
}

void Window::set_title(const std::string& title) { SDL_SetWindowTitle(sdl(window_), title.c_str()); }

void Window::show() { SDL_ShowWindow(sdl(window_)); }

bool Window::shown() const { return (SDL_GetWindowFlags(sdl(window_)) & SDL_WINDOW_SHOWN) != 0; }

bool Window::focused() const { return (SDL_GetWindowFlags(sdl(window_)) & SDL_WINDOW_INPUT_FOCUS) != 0; }

std::int32_t Window::display_index() const { return SDL_GetWindowDisplayIndex(sdl(window_)); }

std::optional<WindowRect> Window::display_bounds() const {
    return bounds_of_display(sdl(window_), SDL_GetDisplayBounds);
}

std::optional<WindowRect> Window::usable_bounds() const {
    return bounds_of_display(sdl(window_), SDL_GetDisplayUsableBounds);
}

WindowBorders Window::borders() const {
    int top = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;
    // Without a window manager (or before it framed the window) there is
    // nothing to ask.
    if (SDL_GetWindowBordersSize(sdl(window_), &top, &left, &bottom, &right) != 0) return {};
    const auto size = [](int value) { return static_cast<std::uint32_t>(value > 0 ? value : 0); };
    return {size(top), size(left), size(bottom), size(right)};
}

// Windowed leaves flags at 0, which takes the window out of full screen. Exclusive first chooses a
// display mode and gives it to the window, because SDL_SetWindowFullscreen then switches to that
// mode. error is written only on failure.
bool Window::set_mode(WindowMode mode, WindowSize exclusive_size, std::string& error) {
    SDL_Window* window = sdl(window_);
    Uint32 flags = 0;
    if (mode == WindowMode::borderless) flags = SDL_WINDOW_FULLSCREEN_DESKTOP;
    if (mode == WindowMode::exclusive) {
        const int display = SDL_GetWindowDisplayIndex(window);
        SDL_DisplayMode wanted;
        if (display < 0 || SDL_GetDesktopDisplayMode(display, &wanted) != 0) {
            error = SDL_GetError();
            return false;
        }
        // A 0 keeps the desktop's value for that side: 1280 x 0 on a 1920 x 1080 desktop asks for
        // 1280 x 1080.
        if (exclusive_size.width != 0) wanted.w = static_cast<int>(exclusive_size.width);
        if (exclusive_size.height != 0) wanted.h = static_cast<int>(exclusive_size.height);
        // With 0, SDL goes by the desktop's refresh rate.
        wanted.refresh_rate = 0;
        SDL_DisplayMode closest;
        // SDL looks for the closest mode at least as large as the wanted one and returns null when
        // the display has none.
        if (SDL_GetClosestDisplayMode(display, &wanted, &closest) == nullptr ||
            SDL_SetWindowDisplayMode(window, &closest) != 0) {
            error = SDL_GetError();
            return false;
        }
        flags = SDL_WINDOW_FULLSCREEN;
    }
    if (SDL_SetWindowFullscreen(window, flags) != 0) {
        error = SDL_GetError();
        return false;
    }
    return true;
}

WindowMode Window::mode() const {
    const Uint32 flags = SDL_GetWindowFlags(sdl(window_));
    // SDL_WINDOW_FULLSCREEN_DESKTOP contains the SDL_WINDOW_FULLSCREEN bit, so it is tested first
    // and for all its bits; a test for any shared bit would report exclusive as borderless.
    if ((flags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP) return WindowMode::borderless;
    if ((flags & SDL_WINDOW_FULLSCREEN) != 0) return WindowMode::exclusive;
    return WindowMode::windowed;
}

MouseState Window::mouse() const {
    int x = 0;
    int y = 0;
    const Uint32 buttons = SDL_GetMouseState(&x, &y);
    return {static_cast<float>(x), static_cast<float>(y), (buttons & SDL_BUTTON(SDL_BUTTON_RIGHT)) != 0};
}

void Window::swap(bool vsync) {
    // Some servers refuse a swap interval (a virtual one always does); the
    // swap then simply does not wait.
    if (swap_interval_vsync_ != vsync) {
        SDL_GL_SetSwapInterval(vsync ? 1 : 0);
        // Remembered even when SDL refused, so it is not asked again every frame. Before the first
        // swap the optional is empty and differs from both values, so the interval is set once in
        // any case.
        swap_interval_vsync_ = vsync;
    }
    SDL_GL_SwapWindow(sdl(window_));
}

std::uint32_t Window::id() const { return SDL_GetWindowID(sdl(window_)); }

}  // namespace kelvra2::platform
