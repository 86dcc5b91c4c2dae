#pragma once
// What a player does to a window from outside the program, on the X display
// the tests run on (Xvfb): find a top-level window by its title and ask it
// to close, as a window manager's close button does.

#include <chrono>
#include <string>

namespace kelvra2::test {

// Sends the window titled title (UTF-8) the window manager's delete request.
// Waits up to timeout for such a window to appear; false when none did or
// there is no display.
bool close_window_titled(const std::string& title, std::chrono::milliseconds timeout);

}  // namespace kelvra2::test
