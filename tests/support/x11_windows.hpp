#pragma once
// What a player does to a window from outside the program, on the X display
// the tests run on (Xvfb): find a top-level window by its title, see where
// it is, and ask it to close, as a window manager's close button does.

#include <chrono>
#include <optional>
#include <string>

namespace kelvra2::test {

// A top-level window as the X server has it: its place on the screen, its
// size, and whether it is shown.
struct XWindowState {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    bool viewable = false;
};

// The top-level window titled title (UTF-8) at this moment; nothing when
// there is none or no display.
std::optional<XWindowState> window_titled(const std::string& title);

// Sends the window titled title (UTF-8) the window manager's delete request.
// Waits up to timeout for such a window to appear; false when none did or
// there is no display.
bool close_window_titled(const std::string& title, std::chrono::milliseconds timeout);

}  // namespace kelvra2::test
