#pragma once
// The user-interface library's platform side on the native window: the
// library's own SDL back end, which gives it the window's size, the mouse,
// the keys, typed text and the clock, and takes the window's events. Keys
// are indexed by SDL scancode in the library's key table (io.KeysDown), so a
// settings key code finds its key through key_code_scancode.
//
// The back end answers "taken" for almost every input event; the window
// hands every event to the game as well, whatever it answers. The library's
// gamepad navigation reads the first game controller, which the back end
// opens anew every frame: the extra hold is given back each frame, so that
// the controller closes when its owner closes it.

#include <memory>

#include "platform/window/sdl_window.hpp"

struct ImGuiIO;

namespace kelvra2::platform {

class UiBackend {
public:
    virtual ~UiBackend() = default;
    // Joins the user-interface context that is current; false when the back
    // end cannot start.
    virtual bool start() = 0;
    // Leaves the context that is current.
    virtual void stop() = 0;
    // Before each user-interface frame.
    virtual void new_frame() = 0;
    // True when the library took the event.
    virtual bool process(const WindowEvent& event) = 0;
};

std::unique_ptr<UiBackend> sdl_ui_backend(Window& window);

// The library's named keys (Tab, the arrows, Enter, Escape, Delete, ...) at
// the scancodes the back end uses; for contexts that take their input from
// elsewhere (tests) and for the key capture's Escape and Delete.
void map_ui_keys(ImGuiIO& io);

}  // namespace kelvra2::platform
